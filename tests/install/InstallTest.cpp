// The program installed as a Linux tool: what `cmake --install` and the Debian packages put where,
// and the udev rule, man page and bash completion made from the program's own tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "QXConstants.hpp"
#include "app/CommandTable.hpp"
#include "app/InstallFiles.hpp"
#include "support/TestSupport.hpp"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// The vdev program and its package exist only in some builds, so every expectation about them asks
// whether the build tree holds the binary instead of assuming a fixed file set.
bool vdev_built() { return path_exists(build_path("zentool-vdev")); }

std::vector<std::string> zentool_package_files()
{
    return {"usr/bin/zentool", "usr/bin/zentool-pack", "usr/lib/udev/rules.d/70-zentool.rules",
            "usr/share/bash-completion/completions/zentool", "usr/share/man/man1/zentool.1"};
}

// The labgrid module: every file of its source folder, where Debian's python3 finds packages under /usr.
std::vector<std::string> labgrid_package_files()
{
    std::vector<std::string> files;
    // The expected module files are read from the source folder on each run, so a .py file added
    // there is expected to be installed with no change to this test; files of other extensions are
    // expected nowhere.
    const std::string source = std::string(ZENTOOL_SOURCE_DIR) + "/integrations/labgrid/zentool_labgrid";
    for (const auto &entry : fs::directory_iterator(source))
        if (entry.path().extension() == ".py")
            files.push_back("usr/lib/python3/dist-packages/zentool_labgrid/" + entry.path().filename().string());
    return files;
}

std::vector<std::string> installed_files()
{
    std::vector<std::string> files = zentool_package_files();
    for (const std::string &file : labgrid_package_files())
        files.push_back(file);
    if (vdev_built())
        files.push_back("usr/bin/zentool-vdev");
    // Sorting lets this list be compared for equality with files_under and with the sorted package
    // listing, whose own order follows the directory walk.
    std::sort(files.begin(), files.end());
    return files;
}

// Every file (not directory) under root, relative to it, sorted.
std::vector<std::string> files_under(const std::string &root)
{
    std::vector<std::string> files;
    // Only directories are skipped, so the folders the install creates do not count, and the
    // comparison fails on an extra file as well as on a missing one.
    for (const auto &entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory())
            files.push_back(fs::relative(entry.path(), root).string());
    std::sort(files.begin(), files.end());
    return files;
}

// The full path of a program found on PATH, or the empty text.
std::string on_path(const std::string &program)
{
    // The shell's command -v decides by its exit status; only the first line of its output is
    // kept, and a failed lookup yields the empty text that callers test before skipping.
    RunResult found = run_program({"/bin/sh", "-c", "command -v " + program});
    std::string path = found.out.substr(0, found.out.find('\n'));
    return found.status == 0 ? path : std::string();
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string hex4(unsigned value)
{
    char text[8];
    // Zero-padded lower-case hex of four digits, e.g. 0x2A gives "002a", so ids from the tables
    // compare as text with the values in the rule file.
    snprintf(text, sizeof text, "%04x", value);
    return text;
}

}  // namespace

TEST(Install, PutsEveryFileWhereItBelongsAndTheInstalledProgramRuns)
{
    TempDir root;
    RunOptions options;
    // DESTDIR sends the files under the temporary root while --prefix /usr keeps the paths a
    // package uses, so the tree below root reads usr/bin/zentool and so on.
    options.env["DESTDIR"] = root.path();
    RunResult install = run_program({ZENTOOL_CMAKE_COMMAND, "--install", build_path(""), "--prefix", "/usr"}, options);
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    EXPECT_EQ(files_under(root.path()), installed_files());

    // What is installed is what the tables make.
    std::string man, completion, error;
    // The installed man page, completion and rule must be byte-for-byte what the generator
    // functions return in this process, so an installed file that lags the tables fails here.
    ASSERT_TRUE(man_page_text(man, error)) << error;
    ASSERT_TRUE(bash_completion_text(completion, error)) << error;
    EXPECT_EQ(read_file(root.file("usr/share/man/man1/zentool.1")), man);
    EXPECT_EQ(read_file(root.file("usr/share/bash-completion/completions/zentool")), completion);
    EXPECT_EQ(read_file(root.file("usr/lib/udev/rules.d/70-zentool.rules")), udev_rules_text());

    TempDir home;
    RunOptions runOptions;
    runOptions.env["HOME"] = home.path();
    RunResult version = run_program({root.file("usr/bin/zentool"), "-V"}, runOptions);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "Zentool v2.36\r\n");

    // Debian's python3 looks for packages installed under /usr where the module went.
    if (path_exists("/usr/bin/python3")) {
        // Runs only where python3 is at that path, and checks that the folder the module went into
        // is on that interpreter's search path.
        RunResult path =
            run_program({"/usr/bin/python3", "-c", "import sys; print('/usr/lib/python3/dist-packages' in sys.path)"});
        EXPECT_EQ(path.out, "True\n") << path.err;
    }
}

TEST(Install, DebianPackagesCarryTheInstalledFilesAndTheirDependencies)
{
    std::string dpkgDeb = on_path("dpkg-deb");
    if (dpkgDeb.empty() || on_path("dpkg-shlibdeps").empty())
        GTEST_SKIP() << "dpkg-deb or dpkg-shlibdeps missing";
    TempDir out;
    RunResult pack = run_program({ZENTOOL_CPACK_COMMAND, "-G", "DEB", "-B", out.path(), "--config",
                                  build_path("CPackConfig.cmake")},
                                 RunOptions{{}, {}, {}, 600});
    ASSERT_EQ(pack.status, 0) << pack.out << pack.err;

    std::map<std::string, std::string> packages;  // name -> .deb path
    for (const auto &entry : fs::directory_iterator(out.path()))
        if (entry.path().extension() == ".deb") {
            RunResult name = run_program({dpkgDeb, "-f", entry.path().string(), "Package"});
            // Packages are keyed by the Package field from each .deb's control data, not by file
            // name; two debs with the same Package name would collapse into one entry and fail the
            // count below.
            packages[lines_of(name.out).at(0)] = entry.path().string();
        }
    std::set<std::string> expectedNames{"zentool", "python3-zentool-labgrid"};
    if (vdev_built())
        expectedNames.insert("zentool-vdev");
    ASSERT_EQ(packages.size(), expectedNames.size());

    std::vector<std::string> listed;
    for (const auto &[name, deb] : packages) {
        ASSERT_TRUE(expectedNames.count(name)) << name;
        RunResult contents = run_program({dpkgDeb, "-c", deb});
        ASSERT_EQ(contents.status, 0) << contents.err;
        for (const std::string &line : lines_of(contents.out)) {
            // dpkg-deb -c prints a tar-style listing: lines starting with 'd' are directories and
            // are skipped, and the path is the last space-separated field, which must begin with
            // "./".
            if (line.empty() || line[0] == 'd')
                continue;
            std::string path = line.substr(line.rfind(' ') + 1);
            ASSERT_EQ(path.rfind("./", 0), 0u) << line;
            listed.push_back(path.substr(2));
        }
        RunResult depends = run_program({dpkgDeb, "-f", deb, "Depends"});
        // A substring search in the Depends field, so a version bound after the package name still
        // passes.
        const std::map<std::string, std::string> dependency = {
            {"zentool", "libusb-1.0-0"}, {"zentool-vdev", "umockdev"}, {"python3-zentool-labgrid", "python3-labgrid"}};
        EXPECT_NE(depends.out.find(dependency.at(name)), std::string::npos) << name << ": " << depends.out;
        // Only the zentool package, which holds the udev rule, is required to have a postinst that
        // runs udevadm trigger.
        if (name == "zentool") {
            RunResult postinst = run_program({dpkgDeb, "-I", deb, "postinst"});
            EXPECT_NE(postinst.out.find("udevadm trigger"), std::string::npos) << postinst.out << postinst.err;
        }
    }
    // The files of all packages are pooled and compared with the install tree: a file shipped in
    // two packages appears twice and fails, and so does one that no package carries.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, installed_files());
}

TEST(UdevRule, ParsesAndGivesAccessToEveryBuiltInId)
{
    std::string rules = read_file(build_path("install-files/70-zentool.rules"));
    ASSERT_EQ(rules, udev_rules_text());

    // Every line is a comment, blank, or comma-separated KEY{attr}OP"value" items.
    const std::regex item(R"re(\s*([A-Z_]+)(\{[A-Za-z_]+\})?\s*(==|!=|\+=|:=|=)\s*"([^"]*)"\s*)re");
    std::set<std::string> gotos, labels;
    std::set<std::pair<std::string, std::string>> granted;
    for (const std::string &line : lines_of(rules)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::map<std::string, std::string> fields;
        std::stringstream items(line);
        for (std::string text; std::getline(items, text, ',');) {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(text, match, item)) << "not a rule item: '" << text << "' in " << line;
            // The map key joins key, attribute and operator, e.g. "ATTR{idVendor}==", so a match
            // and an assignment on the same key stay apart; an item repeated on one line keeps its
            // last value.
            fields[match[1].str() + match[2].str() + match[3].str()] = match[4];
        }
        // GOTO targets and LABEL names are collected separately and compared after the loop, so a
        // jump with no label and a label never jumped to both fail.
        if (fields.count("GOTO="))
            gotos.insert(fields["GOTO="]);
        if (fields.count("LABEL="))
            labels.insert(fields["LABEL="]);
        // Any line that matches a vendor id must also tag uaccess and set group plugdev and mode
        // 0660; its vendor and product pair is then recorded.
        if (fields.count("ATTR{idVendor}==")) {
            EXPECT_EQ(fields["TAG+="], "uaccess") << line;
            EXPECT_EQ(fields["GROUP="], "plugdev") << line;
            EXPECT_EQ(fields["MODE="], "0660") << line;
            granted.insert({fields["ATTR{idVendor}=="], fields["ATTR{idProduct}=="]});
        }
    }
    EXPECT_EQ(gotos, labels);

    // The ids of both built-in tables are pooled into one set, so a pair listed in both counts
    // once; the rules must grant exactly this set, no pair more and none less.
    std::set<std::pair<std::string, std::string>> builtIn;
    for (const QX_DOWNLOAD_ID_ROW &row : QX_DOWNLOAD_ID_ROWS)
        builtIn.insert({hex4(row.vendorId), hex4(row.productId)});
    for (const QX_MSC_ID_ROW &row : QX_MSC_ID_ROWS)
        builtIn.insert({hex4(row.vendorId), hex4(row.productId)});
    EXPECT_EQ(granted, builtIn);

    // udevadm learnt to check rule files after Debian 12; use it where it can.
    std::string udevadm = on_path("udevadm");
    // A succeeding verify --help is taken as the sign that this udevadm has the verify subcommand;
    // without it that check is passed over silently.
    if (!udevadm.empty() && run_program({udevadm, "verify", "--help"}).status == 0) {
        RunResult verify = run_program({udevadm, "verify", build_path("install-files/70-zentool.rules")});
        EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    }
}

TEST(ManPage, DescribesEveryWordWithTheSynopsisOfTheUsageText)
{
    std::string man = read_file(build_path("install-files/zentool.1"));
    std::vector<CommandHelp> help;
    std::string error;
    ASSERT_TRUE(command_help(help, error)) << error;
    ASSERT_EQ(help.size(), command_table().size());

    std::string groff = on_path("groff");
    if (groff.empty())
        GTEST_SKIP() << "groff missing";
    TempDir dir;
    write_file(dir.file("zentool.1"), man);
    // -rLL=200n widens the line so synopses do not wrap, and -ww turns on groff's warnings, which
    // the empty stderr check below then rejects.
    RunResult page = run_program({groff, "-man", "-Tascii", "-ww", "-rLL=200n", dir.file("zentool.1")});
    ASSERT_EQ(page.status, 0);
    EXPECT_EQ(page.err, "");
    // groff draws bold by overstriking; drop it to read the text.
    std::string text = std::regex_replace(page.out, std::regex(".\b"), "");

    // Each word the usage text lists appears with the usage's synopsis, words the table lacks not at all.
    size_t listed = 0;
    for (const UsageEntry &entry : usage_entries()) {
        std::string token = entry.synopsis.substr(0, entry.synopsis.find(' '));
        if (token[0] == '-')
            continue;  // a global option, described among the options
        // A usage word counts as a command when the table holds it with or without a leading dash;
        // a word stored only as "-x" is looked for in the page as "-x" followed by the rest of the
        // synopsis.
        bool isCommand = find_command(token) || find_command("-" + token);
        std::string synopsis = find_command(token) ? entry.synopsis : "-" + entry.synopsis;
        // The synopsis must start a line indented by seven spaces, followed by a space when it is
        // shorter than seven characters and by a line end otherwise; it must be found exactly when
        // the word is a command, so usage words the table lacks must not appear.
        EXPECT_EQ(text.find("\n       " + synopsis + (synopsis.size() < 7 ? " " : "\n")) != std::string::npos,
                  isCommand)
            << entry.label << ": " << synopsis;
        listed += isCommand;
    }
    EXPECT_EQ(listed, 35u);  // 49 lines less five rules, seven global options, and CD and EB, which are no words
    for (const char *word : {"SLD", "LF", "RF"})
        EXPECT_NE(text.find("\n       " + std::string(word) + " "), std::string::npos) << word;
}

struct Completion : ::testing::Test {
    TempDir dir;
    std::string script = build_path("install-files/zentool.bash");

    // COMPREPLY for the words typed so far (the last one is the word being completed), sorted.
    std::vector<std::string> complete(std::vector<std::string> words, RunOptions options = {})
    {
        // Inside bash, $0 is "bash" and $1 the script, which is sourced and shifted away so the
        // remaining arguments become COMP_WORDS with COMP_CWORD on the last; COMPREPLY is then
        // printed one entry per line.
        std::vector<std::string> argv{"/bin/bash", "-c",
                                      "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); "
                                      "_zentool; printf '%s\\n' \"${COMPREPLY[@]}\"",
                                      "bash", script};
        argv.insert(argv.end(), words.begin(), words.end());
        // The temporary folder is the default working directory, so file completions see only the
        // files each test makes there.
        if (options.cwd.empty())
            options.cwd = dir.path();
        options.env["HOME"] = dir.path();
        RunResult result = run_program(argv, options);
        EXPECT_EQ(result.status, 0) << result.err;
        std::vector<std::string> reply;
        for (const std::string &line : lines_of(result.out))
            if (!line.empty())
                reply.push_back(line);
        // Empty lines are dropped and the reply is sorted, so an empty COMPREPLY gives an empty
        // vector and the order bash offers is not under test.
        std::sort(reply.begin(), reply.end());
        return reply;
    }
};

TEST_F(Completion, OffersTheWordsTheOptionsOfTheUsageAndFiles)
{
    write_file(dir.file("fw.img"), "x");
    fs::create_directory(dir.file("out"));

    std::vector<std::string> all = complete({"zentool", ""});
    // With an empty word every table command is offered plus ten more entries, so a table command
    // the script does not offer changes the count.
    EXPECT_EQ(all.size(), command_table().size() + 10);
    for (const char *word : {"-s", "--json", "--all", "--watch", "--count", "--settle-ms", "--record", "--serials", "--http",
                             "--http-token", "-H", "LD", "RFI", "RP", "WL", "SLD", "LF"})
        EXPECT_TRUE(std::count(all.begin(), all.end(), word)) << word;

    using Words = std::vector<std::string>;
    // The cases pin down which options take a value: after -s, --record, --serials, --http,
    // --http-token, --count and --settle-ms the next word is skipped, while --watch, --json and
    // --all stand alone, and command completion resumes after them in any order.
    const struct {
        Words typed;
        Words expected;
    } cases[] = {
        {{"zentool", "rc"}, {"rcb", "rci", "rcl"}},
        {{"zentool", "-"}, {"--all", "--count", "--http", "--http-token", "--json", "--record", "--serials", "--settle-ms", "--watch", "-H", "-V", "-s"}},
        {{"zentool", "--record", "shift.db", "--serials", "pool.txt", "--watch", "U"}, {"UF", "UL"}},
        {{"zentool", "--record", "shift.db", "-s", "12", "--serials", "f", "U"}, {"UF", "UL"}},
        {{"zentool", "--watch", "--http", "8080", "U"}, {"UF", "UL"}},
        {{"zentool", "--http-token", "t", "--all", "--http", "0.0.0.0:80", "UF", "f"}, {"fw.img"}},
        {{"zentool", "--watch", "--count", "3", "U"}, {"UF", "UL"}},
        {{"zentool", "--watch", "--settle-ms", "500", "--count", "3", "U"}, {"UF", "UL"}},
        {{"zentool", "--count", "3", "--watch", "--json", "UF", "f"}, {"fw.img"}},
        {{"zentool", "--all", "U"}, {"UF", "UL"}},
        {{"zentool", "--json", "--all", "UF", "f"}, {"fw.img"}},
        {{"zentool", "-s", "12", "U"}, {"UF", "UL"}},
        {{"zentool", "--json", "-s", "12", "U"}, {"UF", "UL"}},
        {{"zentool", "-s", "12", "--json", "rf"}, {"rf", "rfi"}},
        {{"zentool", "--json", "-s", "12", "WL", "0", "f"}, {"fw.img"}},
        {{"zentool", "ul", "x.img", ""}, {"-noreset", "EMMC", "FLASH", "SPINAND", "SPINOR", "fw.img", "out"}},
        {{"zentool", "DI", "-r"}, {"-r", "-re"}},
        {{"zentool", "-s", "12", "WL", "0", "f"}, {"fw.img"}},
        {{"zentool", "RFI", ""}, {"fw.img", "out"}},
    };
    // After a command that takes a file, the files of the working folder are offered; after ul and
    // its image, memory kinds, -noreset, files and folders all appear.
    for (const auto &c : cases)
        EXPECT_EQ(complete(c.typed), c.expected) << c.typed.back();
}

TEST_F(Completion, OffersTheLocationsSerialsAndPortPathsOfTheConnectedBoards)
{
    if (!vdev_built())
        GTEST_SKIP() << "zentool-vdev is not built (umockdev missing)";
    std::string vdev = build_path("zentool-vdev");
    // zentool-vdev runs the bash command after "--" with two simulated boards; the first has
    // serial AB12 and the second none, so only one serial can be offered.
    std::vector<std::string> argv{vdev,
                                  "--device",
                                  "port=1-2,mode=loader,serial=AB12,image=" + dir.file("a.img"),
                                  "--device",
                                  "port=1-3.4,mode=maskrom,image=" + dir.file("b.img"),
                                  "--",
                                  "/bin/bash",
                                  "-c",
                                  "source \"$1\"; COMP_WORDS=(\"$2\" -s \"\"); COMP_CWORD=2; _zentool; "
                                  "printf '%s\\n' \"${COMPREPLY[@]}\"",
                                  "bash",
                                  script,
                                  zentool_path()};
    RunOptions options;
    options.env["HOME"] = dir.path();
    RunResult result = run_program(argv, options);
    ASSERT_EQ(result.status, 0) << result.err;
    // From port 1-2 the reply holds "12" and "usb:1-2", from 1-3.4 it holds "134" and "usb:1-3.4",
    // and AB12 is the one serial.
    std::vector<std::string> reply = lines_of(result.out);
    std::sort(reply.begin(), reply.end());
    // The port paths too, in the exact form.
    EXPECT_EQ(reply, (std::vector<std::string>{"12", "134", "AB12", "usb:1-2", "usb:1-3.4"}));
}
