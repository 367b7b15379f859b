// --json with the real zentool: every line of standard output is one object the events schema
// accepts, the last one the command's result; flows report the same steps, in the same order, as
// their text; information commands give their records.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "BoardShellTest.hpp"
#include "support/TestSupport.hpp"

using namespace testsupport;

namespace {

class JsonOutput : public BoardShellTest {
protected:
    // Splits text at each '\n' without keeping it, and adds no empty entry after a final newline:
    // "a\nb\n" and "a\nb" both give {"a", "b"}, and "" gives an empty vector, which is why callers
    // test empty() before back().
    static std::vector<std::string> lines(const std::string &text)
    {
        std::vector<std::string> out;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            out.push_back(text.substr(at, end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return out;
    }

    // Packs a three-item firmware whose CMDLINE agrees with the items: boot 0x2000 sectors at
    // 0x4000 and rootfs filling from 0x6000. The same layout later shows up as firstLba 16384,
    // sectors 8192 and firstLba 24576 in PL. A failing pack is only recorded with EXPECT, so the
    // path is returned even then.
    std::string Firmware()
    {
        write_file(m_dir.file("parameter.txt"),
                   "FIRMWARE_VER:1.0\nCMDLINE:mtdparts=qx:0x00002000@0x00004000(boot),-@0x00006000(rootfs:grow)\n");
        RunResult result = run_program(
            {build_path("zentool-pack"), "firmware", "-o", m_dir.file("fw.img"), "--loader", Loader(), "--chip", "0x20",
             "--version", "1.2.3", "--time", "2026-02-03 04:05:06", "--item",
             "parameter:" + m_dir.file("parameter.txt") + ",flash=0,psize=0x2000", "--item",
             "boot:" + Random("boot.img", 1000000) + ",flash=0x4000,psize=0x2000", "--item",
             "rootfs:" + Random("rootfs.img", 3000000) + ",flash=0x6000,psize=max"});
        EXPECT_EQ(result.status, 0) << result.err;
        return m_dir.file("fw.img");
    }

    // Deletes the image file first, so every board built this way starts from a fresh image
    // instead of what an earlier run or case left there.
    std::string board(const std::string &spec, const std::string &image)
    {
        std::filesystem::remove(m_dir.file(image));
        return spec + ",image=" + m_dir.file(image);
    }

};

// The step sequence of a flow's text: ("Download IDB", "start") for "Download IDB Start".
std::vector<std::string> text_steps(const std::string &out)
{
    std::vector<std::string> steps;
    // Only lines that end in "\r" count as steps: an optional colour prefix, an optional space,
    // the name, then one of the three state words and an optional colour reset. The greedy name
    // group takes everything before the last " Start", " Success" or " Fail".
    std::regex step(R"J(^(?:\x1b\[30;41m)? ?(.+) (Start|Success|Fail)(?:\x1b\[37;40m)?\r$)J");
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        std::string line = out.substr(at, end - at);
        std::smatch m;
        if (std::regex_match(line, m, step))
            steps.push_back(m[1].str() + "/" + m[2].str());
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return steps;
}

std::vector<std::string> json_steps(const std::string &out)
{
    std::vector<std::string> steps;
    // Anchored at the start but matched with regex_search, so fields after "state" may follow. The
    // state is mapped to the capitalised word so the result compares directly with text_steps,
    // e.g. "Download IDB/Start".
    std::regex step(R"J(^\{"type":"step","step":"([^"]+)","state":"(start|success|fail)")J");
    const char *names[] = {"Start", "Success", "Fail"};
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        std::string line = out.substr(at, end - at);
        std::smatch m;
        if (std::regex_search(line, m, step))
            steps.push_back(m[1].str() + "/" + names[m[2] == "start" ? 0 : m[2] == "success" ? 1 : 2]);
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return steps;
}

}  // namespace

TEST_F(JsonOutput, InformationCommandsGiveRecords)
{
    // Two boards at locations 12 and 132, so -s 12 picks the loader board at usb path 1-2. Each
    // command writes its own file, which is read after the shell ends.
    RunResult r = run({board("port=1-2,mode=loader,serial=FIRST", "a.img"), board("port=1-3.2,mode=maskrom", "b.img")},
                      "$Z --json LD > ld.jsonl; $Z -s 12 --json RFI > rfi.jsonl; $Z --json -s 12 RID > rid.jsonl; "
                      "$Z --json -s 12 RCB > rcb.jsonl; $Z --json -V > v.jsonl");
    ASSERT_EQ(r.status, 0) << r.err;
    struct Case {
        const char *file;
        // The whole file must equal these lines in order. locationId is the location read as hex:
        // 0x132 is 306 and 0x12 is 18.
        std::vector<std::string> expected;  // every line
    } cases[] = {
        {"ld.jsonl",
         {R"J({"type":"message","text":"List of qxusb connected(2)"})J",
          R"J({"type":"device","devNo":1,"location":"132","locationId":306,"usbPath":"1-3.2","mode":"Maskrom","vid":"1209","pid":"0110","serial":"","speed":"high"})J",
          R"J({"type":"device","devNo":2,"location":"12","locationId":18,"usbPath":"1-2","mode":"Loader","vid":"1209","pid":"0110","serial":"FIRST","speed":"high"})J",
          R"J({"type":"result","command":"LD","ok":true,"exit":0})J"}},
        {"rfi.jsonl",
         {R"J({"type":"flashInfo","flashSectors":131072,"flashBytes":67108864,"blockSectors":1024,"pageSectors":4,"eccBits":0,"accessTime":40,"lbaFactor":1,"chipSelects":[0]})J",
          R"J({"type":"result","command":"RFI","ok":true,"exit":0})J"}},
        {"rid.jsonl", {R"J({"type":"flashId","id":"454d4d4320"})J", R"J({"type":"result","command":"RID","ok":true,"exit":0})J"}},
        {"rcb.jsonl",
         {R"J({"type":"capability","bytes":"1b1a000000000000","features":["directLba","vendorStorage","readLba","readComLog","readIdbConfig","readSecureMode","switchStorage","readOtpChip","switchUsb3"]})J",
          R"J({"type":"result","command":"RCB","ok":true,"exit":0})J"}},
    };
    for (const auto &c : cases) {
        std::string out = read_file(m_dir.file(c.file));
        EXPECT_EQ(problems(out), "") << c.file;
        EXPECT_EQ(lines(out), c.expected) << c.file;
    }
    std::string version = read_file(m_dir.file("v.jsonl"));
    EXPECT_EQ(problems(version), "");
    // Both lines must end in a newline, and any version text without quotes is accepted.
    EXPECT_TRUE(std::regex_match(version, std::regex(R"J(\{"type":"version","version":"[^"]+"\}
\{"type":"result","command":"-V","ok":true,"exit":0\}
)J")))
        << version;
}

// PL of a GPT board lists each entry with its GUIDs; SFI gives the package and one object per item.
TEST_F(JsonOutput, PartitionsOfAGptBoardAndTheItemsOfAPackage)
{
    // Written before Firmware(), which uses the same directory, so the GPT table gets its own
    // layout file. The rootfs uuid is given in lower case and is expected back in upper case in
    // PL.
    write_file(m_dir.file("gpt.txt"), "FIRMWARE_VER:1.0\nTYPE: GPT\nCMDLINE:mtdparts=qx:0x00002000@0x00004000(boot),"
                                      "-@0x00006000(rootfs:grow)\nuuid:rootfs=614e0000-0000-4b53-8000-1d28000054a9\n");
    std::string firmware = Firmware();
    // The GPT command writes a table image, and WL 0 puts it at LBA 0 so PL reads a GPT board. DI
    // -b then writes boot.img where the table puts boot, and WL writes it again at 0x6000. The
    // chain stops at the first failure because of &&.
    RunResult r = run({board("port=1-2,mode=loader,size=64M", "gpt.img")},
                      "$Z GPT gpt.txt table.img >/dev/null && $Z WL 0 table.img >/dev/null && $Z --json PL > pl.jsonl && "
                      "$Z --json SFI " + firmware + " > sfi.jsonl && $Z --json DI -b boot.img > di.jsonl && "
                      "$Z --json WL 0x6000 boot.img > wl.jsonl");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string pl = read_file(m_dir.file("pl.jsonl"));
    EXPECT_EQ(problems(pl), "") << pl;
    std::vector<std::string> rows;
    // PL may print other lines too, so only the partition records are counted.
    for (const std::string &line : lines(pl))
        if (line.find(R"J("type":"partition")J") != std::string::npos)
            rows.push_back(line);
    ASSERT_EQ(rows.size(), 2u) << pl;
    EXPECT_TRUE(std::regex_match(rows[0], std::regex(R"J(\{"type":"partition","no":1,"name":"boot","firstLba":16384,"sectors":8192,"table":"gpt","typeGuid":"[0-9A-F-]{36}","uniqueGuid":"[0-9A-F-]{36}"\})J")))
        << rows[0];
    EXPECT_NE(rows[1].find(R"J("no":2,"name":"rootfs","firstLba":24576,)J"), std::string::npos) << rows[1];
    EXPECT_NE(rows[1].find(R"J("uniqueGuid":"614E0000-0000-4B53-8000-1D28000054A9"})J"), std::string::npos) << rows[1];

    std::string sfi = read_file(m_dir.file("sfi.jsonl"));
    EXPECT_EQ(problems(sfi), "") << sfi;
    EXPECT_NE(sfi.find(R"J({"type":"firmware","chipTag":"","version":"1.2.03","buildTime":"2026-02-03 04:05:06","signed":false,"loaderVersion":"2.05","loaderTime":"2026-01-02 03:04:05","loaderSigned":false,"entryCount":3})J"),
              std::string::npos)
        << sfi;
    // The offset is not pinned, so the record is checked in two pieces: its start here and its
    // size after.
    EXPECT_NE(sfi.find(R"J({"type":"item","no":1,"file":"boot.img","partition":"boot","itemType":"image","offset":)J"),
              std::string::npos)
        << sfi;
    // 1000000 is the size Firmware() gave boot.img.
    EXPECT_NE(sfi.find(R"J(,"size":1000000})J"), std::string::npos) << sfi;

    // DI and WL: their lines as messages, the transfer as progress, both writes on the board.
    for (const char *file : {"di.jsonl", "wl.jsonl"}) {
        std::string out = read_file(m_dir.file(file));
        EXPECT_EQ(problems(out), "") << out;
        EXPECT_NE(out.find(R"J({"type":"progress","what":"download","percent":100,"done":1000000,"total":1000000})J"),
                  std::string::npos)
            << out;
        // The command name differs between DI and WL, so the result line is checked as a prefix at
        // position 0 and a suffix.
        EXPECT_EQ(lines(out).back().find(R"J({"type":"result","command":")J"), 0u) << out;
        EXPECT_NE(lines(out).back().find(R"J(","ok":true,"exit":0})J"), std::string::npos) << out;
    }
    std::string boot = read_file(m_dir.file("boot.img"));
    // The table places boot at LBA 0x4000, so the DI write lands at byte 0x4000*512. The second
    // check covers the WL write at 0x6000.
    EXPECT_TRUE(read_file_range(m_dir.file("gpt.img"), 0x4000 * 512, boot.size()) == boot);
    EXPECT_TRUE(read_file_range(m_dir.file("gpt.img"), 0x6000 * 512, boot.size()) == boot);
}

// A flow's steps come as objects, in the order and with the states its text shows, and its other
// lines as messages without "\r" and escapes; a fault in the middle of the image download fails the
// result with the failure's text.
TEST_F(JsonOutput, FlowsReportTheStepsOfTheirText)
{
    std::string firmware = Firmware();
    struct Case {
        const char *what;
        std::string command;
        const char *fault;
        bool ok;
    } cases[] = {
        {"UL from mask ROM", "UL " + m_dir.file("loader.bin"), "", true},
        {"UF from mask ROM", "UF " + firmware, "", true},
        {"UF failing in the image download", "UF " + firmware, ",fault=fail:0x15:12", false},
    };
    // Each case runs the same command twice, once as text and once with --json. The two runs use
    // separate images on otherwise equal boards, so the step sequences, the exit status and the
    // written bytes can be compared.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string spec = std::string("port=1-2,mode=maskrom,size=64M") + c.fault;
        RunResult text = run({board(spec, "text.img")}, "$Z " + c.command);
        RunResult json = run({board(spec, "json.img")}, "$Z --json " + c.command);
        // A failing flow exits with 255 in both modes.
        EXPECT_EQ(text.status, c.ok ? 0 : 255) << text.out;
        EXPECT_EQ(json.status, text.status);
        EXPECT_EQ(problems(json.out), "");
        // Guards against both sides being empty, which would make the next comparison pass
        // trivially.
        EXPECT_FALSE(text_steps(text.out).empty());
        EXPECT_EQ(json_steps(json.out), text_steps(text.out)) << json.out;
        EXPECT_EQ(json.out.find('\r'), std::string::npos);
        EXPECT_EQ(json.out.find('\x1b'), std::string::npos);
        std::string last = lines(json.out).back();
        // The first two characters of the command, "UL" or "UF", are the word the result line must
        // carry.
        std::string word = c.command.substr(0, 2);
        if (c.ok) {
            EXPECT_EQ(last, R"J({"type":"result","command":")J" + word + R"J(","ok":true,"exit":0})J");
        } else {
            // Only the fields up to a non-empty error are pinned; anything may follow before the
            // closing brace.
            EXPECT_TRUE(std::regex_match(last, std::regex(R"J(\{"type":"result","command":"UF","ok":false,"exit":255,"error":"[^"]+".*\})J")))
                << last;
        }
        // The images on the board are the same bytes either way.
        EXPECT_TRUE(read_file(m_dir.file("text.img")) == read_file(m_dir.file("json.img")));
    }
}

// VF gives one record per item it reads back, with the first differing LBA and the count of differing sectors
// where the board holds other bytes; its result fails then.
TEST_F(JsonOutput, VerifyGivesOneRecordPerItem)
{
    std::string firmware = Firmware();
    // Unlike board(), this spec keeps board.img, so the VF runs read what the UF below wrote.
    const std::string spec = "port=1-2,mode=loader,size=64M,image=" + m_dir.file("board.img");
    ASSERT_EQ(run({board("port=1-2,mode=loader,size=64M", "board.img")}, "$Z UF " + firmware).status, 0);
    // The same firmware is read back unchanged, so every item must verify with zero differing
    // sectors.
    RunResult same = run({spec}, "$Z --json VF " + firmware);
    EXPECT_EQ(same.status, 0) << same.out;
    EXPECT_EQ(problems(same.out), "");
    for (const char *item : {"parameter", "boot", "rootfs"})
        EXPECT_NE(same.out.find(std::string(R"J({"type":"verifyItem","name":")J") + item +
                                R"J(","ok":true,"differingSectors":0})J"),
                  std::string::npos)
            << item << "\n" << same.out;
    EXPECT_EQ(lines(same.out).back(), R"J({"type":"result","command":"VF","ok":true,"exit":0})J");

    // rootfs starts at 0x6000; two bytes of its sector 0x6003 change.
    std::string storage = read_file(m_dir.file("board.img"));
    // XOR with 1 always changes the byte. Both changes fall in the same sector, 0x6003, which is
    // LBA 24579, so the expected count is one sector.
    storage[0x6003 * 512 + 7] ^= 1;
    storage[0x6003 * 512 + 300] ^= 1;
    write_file(m_dir.file("board.img"), storage);
    RunResult changed = run({spec}, "$Z --json VF " + firmware);
    EXPECT_EQ(changed.status, 255) << changed.out;
    EXPECT_EQ(problems(changed.out), "");
    EXPECT_NE(changed.out.find(R"J({"type":"verifyItem","name":"rootfs","ok":false,"lba":24579,"differingSectors":1})J"),
              std::string::npos)
        << changed.out;
    // Only rootfs was touched, so boot still verifies.
    EXPECT_NE(changed.out.find(R"J({"type":"verifyItem","name":"boot","ok":true,"differingSectors":0})J"),
              std::string::npos);
    EXPECT_EQ(lines(changed.out).back(),
              R"J({"type":"result","command":"VF","ok":false,"exit":255,"error":"Verify firmware failed."})J");
}

// Early failures end with their result too: an unknown word, a missing file, no board at all.
TEST_F(JsonOutput, EarlyFailuresEndWithTheirResult)
{
    struct Case {
        bool withBoard;
        const char *shell;
        const char *result;
    } cases[] = {
        {true, "$Z --json XYZ",
         R"J({"type":"result","command":"XYZ","ok":false,"exit":255,"error":"command is invalid,please press zentool -h to check usage!"})J"},
        {false, "$Z --json SFI /no/such/file.img", nullptr},
        {false, "$Z --json RFI",
         R"J({"type":"result","command":"RFI","ok":false,"exit":255,"error":"No found any qxusb device,please plug device in!"})J"},
        {true, "$Z --json -s 99 RFI",
         R"J({"type":"result","command":"RFI","ok":false,"exit":255,"error":"No found specific qxusb device!"})J"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shell);
        RunResult r = run(c.withBoard ? std::vector<std::string>{board("port=1-2,mode=loader", "a.img")}
                                      : std::vector<std::string>{},
                          c.shell);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(problems(r.out), "") << r.out;
        // A run that printed nothing gives an empty last line, which then fails the comparison
        // instead of calling back() on an empty vector.
        std::string last = lines(r.out).empty() ? "" : lines(r.out).back();
        if (c.result) {
            EXPECT_EQ(last, c.result);
        } else {
            EXPECT_NE(last.find(R"J("ok":false,"exit":255,"error":")J"), std::string::npos) << last;
        }
    }
}

// Every word of the usage text runs under --json without a board and ends with its result line,
// the failure text saying why where it fails.
TEST_F(JsonOutput, EveryCommandWordEndsWithItsResult)
{
    RunResult usage = run({}, "$Z -h");
    std::vector<std::string> words;
    // Matches usage entries as a label, a colon, then a word of capitals and digits with an
    // optional leading '-', such as -V. The text is cut at "\r" first, so a trailing carriage
    // return does not stop the match.
    std::regex entry(R"J(^[A-Za-z0-9 ]+:\s+(-?[A-Z0-9]+)\b.*)J");
    for (const std::string &line : lines(usage.out)) {
        std::smatch m;
        std::string plain = line.substr(0, line.find('\r'));
        if (std::regex_match(plain, m, entry))
            words.push_back(m[1]);
    }
    // Requiring more than 30 words catches a usage format the regex no longer parses, which would
    // otherwise leave the loop with nothing to test.
    ASSERT_GT(words.size(), 30u) << usage.out;
    for (const std::string &word : words) {
        SCOPED_TRACE(word);
        // Standard input is /dev/null, so a command that reads from it gets end of input instead
        // of waiting.
        RunResult r = run({}, "$Z --json " + word + " </dev/null");
        EXPECT_EQ(problems(r.out), "") << r.out;
        std::string last = lines(r.out).empty() ? "" : lines(r.out).back();
        bool ok = r.status == 0;
        // The expected ok value follows the exit status: exit 0 must say true, anything else false
        // with an error.
        EXPECT_NE(last.find(R"J({"type":"result","command":")J" + word + R"J(","ok":)J" + (ok ? "true" : "false")),
                  std::string::npos)
            << last;
        if (!ok) {
            EXPECT_NE(last.find(R"J("error":")J"), std::string::npos) << last;
        }
    }
}

// A long transfer cannot flood a reader: a UF of 256 MiB in 16 KiB commands reports its progress a
// few times a second at most, and always its end.
TEST_F(JsonOutput, ProgressOfALongDownloadIsThrottled)
{
    write_file(m_dir.file("p.txt"), "FIRMWARE_VER:1.0\nCMDLINE:mtdparts=qx:-@0x00004000(rootfs:grow)\n");
    // A one-byte random file grown to 256u << 20, which is 268435456 bytes. At 16 KiB per command
    // that is 16384 transfers, against an allowed 300 progress lines.
    std::filesystem::resize_file(Random("big.img", 1), 256u << 20);
    RunResult pack = run_program({build_path("zentool-pack"), "firmware", "-o", m_dir.file("big.pkg"), "--loader", Loader(),
                                  "--chip", "0x20", "--version", "1.2.3", "--time", "2026-02-03 04:05:06", "--item",
                                  "parameter:" + m_dir.file("p.txt") + ",flash=0,psize=0x2000", "--item",
                                  "rootfs:" + m_dir.file("big.img") + ",flash=0x4000,psize=max"});
    ASSERT_EQ(pack.status, 0) << pack.err;
    // A 512M board leaves room for the 256 MiB rootfs placed at 0x4000.
    RunResult r = run({board("port=1-2,mode=loader,size=512M", "big-board.img")}, "$Z --json UF big.pkg");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(problems(r.out), "");
    std::vector<std::string> progress;
    for (const std::string &line : lines(r.out))
        if (line.find(R"J({"type":"progress")J") == 0)
            progress.push_back(line);
    // At least two lines, and the last must be 100%, so throttling may not drop the final report.
    EXPECT_GE(progress.size(), 2u);
    EXPECT_LE(progress.size(), 300u);
    ASSERT_FALSE(progress.empty());
    EXPECT_NE(progress.back().find(R"J("what":"download","percent":100,)J"), std::string::npos) << progress.back();
}
