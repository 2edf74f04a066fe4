# Homebrew formula for lidgate. The copy to install is the one attached to each
# release: the release job (.github/workflows/macos.yml) fills in the SHA-256 of the
# release's source tarball below. The repository is the one CMakeLists.txt names
# (HOMEPAGE_URL), which a test holds this file to. See the README, "Installing on a
# Mac".
class Lidgate < Formula
  desc "Take a MacBook's built-in display out of the desktop without closing the lid"
  homepage "https://github.com/lidgate/lidgate"
  url "https://github.com/lidgate/lidgate/releases/download/v0.3/lidgate-0.3.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"
  license "MIT"

  depends_on "cmake" => :build
  depends_on macos: :ventura

  def install
    system "cmake", "-S", ".", "-B", "build", "-DLIDGATE_PLATFORM=macos", *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"
  end

  # `brew services start lidgate` writes this into a login agent and starts it: the
  # watch runs from every login on, and again whenever it fails; stopped (brew services
  # stop lidgate), it brings the panel back and exits 0, and stays stopped. As a
  # service it waits out what keeps it from working instead of exiting, and is started
  # again at most once a minute.
  service do
    run [opt_bin/"lidgate", "watch", "--service"]
    keep_alive successful_exit: false
    restart_delay 60
    log_path var/"log/lidgate.log"
    error_log_path var/"log/lidgate.log"
  end

  test do
    assert_match "Usage: lidgate status", shell_output("#{bin}/lidgate --help")
    assert_path_exists man1/"lidgate.1"
    assert_path_exists zsh_completion/"_lidgate"
    # bash-completion@2 reads share/bash-completion/completions; Homebrew's own
    # bash_completion folder (etc/bash_completion.d) is for the older bash-completion.
    assert_path_exists share/"bash-completion/completions/lidgate"
    # For an install outside Homebrew; brew services needs neither.
    assert_path_exists pkgshare/"login-agent"
    assert_path_exists pkgshare/"io.lidgate.watch.plist.in"
  end
end
