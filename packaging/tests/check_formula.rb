# Checks the Homebrew formula where there is no Homebrew: loads it against a small
# stand-in for Homebrew's Formula class, checks what it declares and the commands its
# install runs, then installs this build tree into a fresh prefix the way those
# commands do (cmake --install) and runs the formula's own test block against that
# prefix. Its checks must pass there and name every file the install put there:
# the formula's paths and the CMake install agree.
#
#   ruby check_formula.rb FORMULA --version 0.3 --build BUILD_DIR --work WORK_DIR --cmake CMAKE
require "fileutils"
require "optparse"
require "pathname"

options = {}
OptionParser.new do |parser|
  parser.on("--version VERSION") { |value| options[:version] = value }
  parser.on("--build DIR") { |value| options[:build] = value }
  parser.on("--work DIR") { |value| options[:work] = value }
  parser.on("--cmake PATH") { |value| options[:cmake] = value }
end.parse!
formula_path = ARGV.fetch(0)
$problems = []

def problem(text)
  $problems << text
end

# What the formula uses of Homebrew: the class methods that declare it, the paths of
# its keg, `system` (recorded, not run) and the assertions of a test block.
class Formula
  class << self
    attr_reader :declared, :dependencies, :test_block

    def inherited(subclass)
      super
      $formula_class = subclass
    end

    def record(name, value)
      (@declared ||= {})[name] = value
    end

    %i[desc homepage url sha256 license head].each do |name|
      define_method(name) { |value, **_options| record(name, value) }
    end

    def depends_on(dependency)
      (@dependencies ||= []) << dependency
    end

    def test(&block)
      @test_block = block
    end
  end

  attr_reader :commands, :asserted, :ran
  attr_accessor :prefix

  def initialize
    @commands = []
    @asserted = []
    @ran = []
  end

  def bin = prefix/"bin"
  def share = prefix/"share"
  def man = share/"man"
  def man1 = man/"man1"
  def pkgshare = share/"lidgate"
  def zsh_completion = share/"zsh/site-functions"
  def bash_completion = prefix/"etc/bash_completion.d"
  def std_cmake_args = ["-DCMAKE_INSTALL_PREFIX=#{prefix}", "-DCMAKE_BUILD_TYPE=Release"]

  def system(*command)
    @commands << command.map(&:to_s)
  end

  def shell_output(command, expected_status = 0)
    @ran << command
    output = IO.popen(command, &:read)
    status = $?.exitstatus
    problem("the test's `#{command}` exited #{status}, not #{expected_status}") unless status == expected_status
    output
  end

  def assert_match(pattern, text)
    matched = pattern.is_a?(Regexp) ? pattern.match?(text) : text.include?(pattern)
    problem("the test expects #{pattern.inspect} in #{text.inspect}") unless matched
  end

  def assert_path_exists(path)
    @asserted << Pathname.new(path)
    problem("the test expects #{path}, which the install did not make") unless File.exist?(path)
  end
end

begin
  load formula_path
rescue ScriptError, StandardError => error
  abort "#{formula_path}: does not load: #{error.class}: #{error.message}"
end
formula_class = $formula_class or abort "#{formula_path}: defines no Formula"
declared = formula_class.declared || {}

# What it declares.
%i[desc homepage url sha256].each do |name|
  problem("declares no #{name}") unless declared[name]
end
version = options.fetch(:version)
unless declared[:url].to_s.end_with?("/v#{version}/lidgate-#{version}.tar.gz")
  problem("its url #{declared[:url].inspect} is not the release tarball of version #{version}")
end
problem("its sha256 is not 64 hexadecimal digits") unless declared[:sha256].to_s.match?(/\A\h{64}\z/)
dependencies = formula_class.dependencies || []
problem("does not build with cmake (depends_on \"cmake\" => :build)") unless dependencies.include?("cmake" => :build)
problem("does not require macOS 13 (depends_on macos: :ventura)") unless dependencies.include?(macos: :ventura)

# What its install runs: a configure with Homebrew's arguments, a build, an install.
formula = formula_class.new
work = Pathname.new(options.fetch(:work))
FileUtils.rm_rf(work)
formula.prefix = work/"prefix"
formula.install
expected = [
  ["cmake", "-S", ".", "-B", "build", "-DLIDGATE_PLATFORM=macos", *formula.std_cmake_args],
  ["cmake", "--build", "build"],
  ["cmake", "--install", "build"],
]
unless formula.commands == expected
  problem("its install runs #{formula.commands.inspect},\n  not #{expected.inspect}")
end

# The same install, from this build tree, and the formula's test block against it.
cmake = options.fetch(:cmake)
output = IO.popen([cmake, "--install", options.fetch(:build), "--prefix", formula.prefix.to_s],
                  err: %i[child out], &:read)
abort "cmake --install failed:\n#{output}" unless $?.success?
installed = Dir.glob("**/*", File::FNM_DOTMATCH, base: formula.prefix.to_s)
               .reject { |path| File.directory?(formula.prefix/path) }.sort
if formula_class.test_block
  formula.instance_eval(&formula_class.test_block)
else
  problem("has no test block")
end
checked = formula.asserted.map { |path| path.relative_path_from(formula.prefix).to_s }.sort
problem("its test does not run #{formula.bin}/lidgate --help") unless formula.ran.include?("#{formula.bin}/lidgate --help")
unless (installed - ["bin/lidgate"]) == checked
  problem("its test checks #{checked} beside bin/lidgate, but the install made #{installed}")
end

$problems.each { |text| puts "#{formula_path}: #{text}" }
exit($problems.empty? ? 0 : 1)
