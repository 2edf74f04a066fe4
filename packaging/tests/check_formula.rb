# Checks the Homebrew formula where there is no Homebrew: loads it against a small
# stand-in for Homebrew's Formula class, checks what it declares and the commands its
# install runs, then installs this build tree into a fresh prefix the way those
# commands do (cmake --install) and runs the formula's own test block against that
# prefix. Its checks must pass there and name every file the install put there:
# the formula's paths and the CMake install agree. Its service block must make the
# login agent launchd needs: the installed lidgate's watch, by an absolute path through
# the formula's opt link, started at login and again after a failure only, logging to
# absolute paths in Homebrew's var/log.
#
#   ruby check_formula.rb FORMULA --version 0.3 --build BUILD_DIR --work WORK_DIR --cmake CMAKE
#                         --repository https://github.com/...
require "fileutils"
require "optparse"
require "pathname"

options = {}
OptionParser.new do |parser|
  parser.on("--version VERSION") { |value| options[:version] = value }
  parser.on("--build DIR") { |value| options[:build] = value }
  parser.on("--work DIR") { |value| options[:work] = value }
  parser.on("--cmake PATH") { |value| options[:cmake] = value }
  parser.on("--repository URL") { |value| options[:repository] = value }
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

    def service(&block)
      @service_block = block
    end
    attr_reader :service_block
  end

  attr_reader :commands, :asserted, :ran
  attr_accessor :prefix, :homebrew_prefix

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
  # Homebrew's stable path to the installed keg, and its folder for what services write.
  def opt_prefix = homebrew_prefix/"opt/lidgate"
  def opt_bin = opt_prefix/"bin"
  def var = homebrew_prefix/"var"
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

# What a service block declares, read as Homebrew's Service reads it: the block runs on
# it, with the formula's paths (opt_bin, var, ...) at hand.
class ServiceDeclaration
  # Each directive Homebrew turns into a key of the agent's property list.
  PLIST_KEYS = {
    run: "ProgramArguments", run_at_load: "RunAtLoad", keep_alive: "KeepAlive",
    log_path: "StandardOutPath", error_log_path: "StandardErrorPath",
    working_dir: "WorkingDirectory", environment_variables: "EnvironmentVariables",
    process_type: "ProcessType", interval: "StartInterval", cron: "StartCalendarInterval",
    input_path: "StandardInPath", restart_delay: "ThrottleInterval", nice: "Nice",
    run_type: nil, require_root: nil, name: nil
  }.freeze
  KEEP_ALIVE_KEYS = { successful_exit: "SuccessfulExit", crashed: "Crashed", path: "PathState" }.freeze

  attr_reader :declared

  def initialize(formula)
    @formula = formula
    @declared = {}
  end

  PLIST_KEYS.each_key do |directive|
    define_method(directive) do |*arguments, **options|
      @declared[directive] = options.empty? ? arguments.first : options
    end
  end

  def method_missing(name, *arguments, &block)
    return @formula.public_send(name, *arguments, &block) if @formula.respond_to?(name)

    @declared[name] = arguments.first
  end

  def respond_to_missing?(name, include_private = false) = @formula.respond_to?(name) || super

  # The property list Homebrew writes for this service, as far as the check needs it;
  # a directive it does not know is named in `unknown`.
  def launchd_plist(unknown)
    plist = { "Label" => "homebrew.mxcl.lidgate", "RunAtLoad" => true }
    @declared.each do |directive, value|
      if !PLIST_KEYS.key?(directive)
        unknown << directive
      elsif (key = PLIST_KEYS[directive])
        plist[key] = plist_value(directive, value)
      end
    end
    plist
  end

  private

  def plist_value(directive, value)
    case directive
    when :run then Array(value).map(&:to_s)
    when :keep_alive
      return true if value == { always: true }

      value.is_a?(Hash) ? value.to_h { |key, flag| [KEEP_ALIVE_KEYS.fetch(key, key.to_s), flag] } : value
    when :log_path, :error_log_path, :working_dir, :input_path then value.to_s
    else value
    end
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
%i[desc homepage url sha256 license].each do |name|
  problem("declares no #{name}") unless declared[name]
end
version = options.fetch(:version)
repository = options.fetch(:repository)
problem("its homepage #{declared[:homepage].inspect} is not #{repository}") unless declared[:homepage] == repository
unless declared[:url] == "#{repository}/releases/download/v#{version}/lidgate-#{version}.tar.gz"
  problem("its url #{declared[:url].inspect} is not the release tarball of version #{version} at #{repository}")
end
# The licence the project's LICENSE file grants, as Homebrew names it (SPDX).
problem("its license #{declared[:license].inspect} is not \"MIT\"") unless declared[:license] == "MIT"
problem("its sha256 is not 64 hexadecimal digits") unless declared[:sha256].to_s.match?(/\A\h{64}\z/)
dependencies = formula_class.dependencies || []
problem("does not build with cmake (depends_on \"cmake\" => :build)") unless dependencies.include?("cmake" => :build)
problem("does not require macOS 13 (depends_on macos: :ventura)") unless dependencies.include?(macos: :ventura)

# What its install runs: a configure with Homebrew's arguments, a build, an install.
formula = formula_class.new
work = Pathname.new(options.fetch(:work))
FileUtils.rm_rf(work)
formula.prefix = work/"prefix"
formula.homebrew_prefix = work/"homebrew"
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

# Its service: the login agent that `brew services start lidgate` writes and loads.
if formula_class.service_block
  service = ServiceDeclaration.new(formula)
  service.instance_exec(&formula_class.service_block)
  unknown = []
  plist = service.launchd_plist(unknown)
  unknown.each do |directive|
    problem("its service declares #{directive}, which this check cannot turn into launchd's keys")
  end
  # Homebrew links the keg as opt/lidgate; the agent's program is reached through it.
  FileUtils.mkdir_p(formula.opt_prefix.dirname)
  File.symlink(formula.prefix, formula.opt_prefix)
  expected_keys = %w[Label ProgramArguments RunAtLoad KeepAlive ThrottleInterval StandardOutPath StandardErrorPath]
  unless plist.keys.sort == expected_keys.sort
    problem("its service makes an agent with the keys #{plist.keys.sort}, not #{expected_keys.sort}")
  end
  program, *arguments = plist["ProgramArguments"]
  unless program == (formula.opt_bin/"lidgate").to_s && arguments == ["watch", "--service"]
    problem("its service runs #{plist["ProgramArguments"].inspect}, not [opt_bin/\"lidgate\", \"watch\", \"--service\"]")
  end
  unless plist["ThrottleInterval"] == 60
    problem("its service may be started again more often than once a minute (restart_delay 60)")
  end
  unless program && Pathname.new(program).absolute? && File.executable?(program)
    problem("its service's program #{program.inspect} is not the installed lidgate, by an absolute path")
  end
  problem("its service does not start at login (RunAtLoad)") unless plist["RunAtLoad"] == true
  unless plist["KeepAlive"] == { "SuccessfulExit" => false }
    problem("its service keeps the watch alive with #{plist["KeepAlive"].inspect}, not keep_alive successful_exit: false")
  end
  %w[StandardOutPath StandardErrorPath].each do |key|
    path = plist[key].to_s
    unless Pathname.new(path).absolute? && Pathname.new(path).dirname == formula.var/"log"
      problem("its service's #{key} #{path.inspect} is not an absolute path in var/\"log\"")
    end
  end
else
  problem("has no service block (brew services start lidgate)")
end

$problems.each { |text| puts "#{formula_path}: #{text}" }
exit($problems.empty? ? 0 : 1)
