// CK's host half: a firmware package, a multi-storage file or a loader checked through, as a list of
// findings. Nothing here prints; the front end shows the findings and the board half adds its own.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "QXTypes.hpp"

enum class FindingLevel { Ok, Warning, Error };

struct Finding {
    FindingLevel level;
    std::string check;  // what was checked: "header", "md5", "item", "parameter", "sparse", "board", ...
    std::string text;   // one line, without the level
};

// "ok", "warning" or "error".
const char *finding_level_name(FindingLevel level);

// What the board half needs of one package, gathered while checking it.
struct PackageFacts {
    std::string label;  // "" for a plain package, the entry's name inside a multi-storage file
    // Where the package lies, to open it again against a board (start and size -1: the whole file).
    std::string path;
    long long start = -1, size = -1;
    bool placementChecked = false;  // its own checks found no error, so UF's placement can be tried
    bool groupStart = true;  // the file's first package or the first after a divider
    uint32_t storage = 0;
    uint32_t chipType = 0;
    bool fwSigned = false;
    bool hasCheckData = false;  // a signed package's MD5 text and extension, which its loader check sends
    bool gpt = false;
    bool env = false;  // an env block at 0 in place of the parameter
    // The sectors the package reaches on the storage: partitions of the parameter and written items.
    struct Region {
        std::string name;
        uint64_t first = 0;
        uint64_t sectors = 0;  // 0 with toEnd
        bool toEnd = false;
    };
    std::vector<Region> regions;
    // UBI items and the VID header offset of their erase-counter header, which must equal the board's page.
    struct UbiItem {
        std::string name;
        uint32_t vidHeaderOffset = 0;
    };
    std::vector<UbiItem> ubiItems;
};

class CheckReport {
public:
    void ok(const std::string &check, const std::string &text) { add(FindingLevel::Ok, check, text); }
    void warning(const std::string &check, const std::string &text) { add(FindingLevel::Warning, check, text); }
    void error(const std::string &check, const std::string &text) { add(FindingLevel::Error, check, text); }
    void add(FindingLevel level, const std::string &check, const std::string &text)
    {
        m_findings.push_back({level, check, m_prefix + text});
    }
    // Texts of the findings that follow start with this, e.g. "package emmc: ".
    void set_prefix(const std::string &prefix) { m_prefix = prefix; }

    const std::vector<Finding> &findings() const { return m_findings; }
    int errors() const;
    int warnings() const;

    std::vector<PackageFacts> packages;
    bool loaderOnly = false;     // the file was a loader, not a package
    bool loaderFile = false;     // a loader file was checked, alone or beside the package
    uint32_t loaderChipType = 0;

private:
    std::vector<Finding> m_findings;
    std::string m_prefix;
};

// Checks a firmware package, a multi-storage file or a loader file.
void check_firmware_file(const std::string &path, CheckReport &report);
// Checks a loader file given on its own.
void check_loader_file(const std::string &path, CheckReport &report);
