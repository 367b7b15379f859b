/*
 * Runs the CK checks on a package, an optional loader file and a board. All findings collect in
 * one CheckReport, which is printed at the end with a verdict. The board check runs only when the
 * file checks found no error and choose_board picked a board. check_package_before_boards runs
 * only the package check and prints nothing unless it finds errors.
 */
#include "app/CheckCommand.hpp"

#include "check/PackageCheck.hpp"
#include "comm/UsbContext.hpp"
#include "console/Output.hpp"
#include "log/QXLog.hpp"
#include "scan/QXScan.hpp"
#include "upgrade/BoardCheck.hpp"

namespace {

// The board to check against: the one -s names, else the only one connected. False when there is none
// to check against; a selector that finds nobody is a finding of its own.
bool choose_board(CommandContext &c, STRUCT_QXUSB_DEVICE &device, CheckReport &report)
{
    if (context_enter() < 0 || !c.scanner) {
        if (c.hasSelector)
            report.error("board", "cannot reach the USB devices");
        return false;
    }
    const int count = c.scanner->Search(7);
    if (c.hasSelector) {
        for (int index = 0; index < count && c.scanner->GetDevice(index, device); ++index)
            if (device.locationId == c.selector)
                return true;
        report.error("board", "no board at the location given");
        return false;
    }
    // Several boards without a selector is only a warning, so the file checks alone decide the
    // verdict.
    if (count > 1) {
        report.warning("board", "several boards are connected; choose one with -s to check against it");
        return false;
    }
    // With no board connected this is false with no finding, and the files are checked alone.
    return count == 1 && c.scanner->GetDevice(0, device);
}

void print_finding(const Finding &finding)
{
    const char *level = finding_level_name(finding.level);
    out_record("finding", JsonObject().add("level", level).add("check", finding.check).add("text", finding.text),
               text_printf("%s: %s\r\n", level, finding.text.c_str()));
}

// The verdict line, or false after "Check failed: N errors.".
bool print_verdict(int errors)
{
    if (errors == 0) {
        out_puts("Check passed.\r");
        return true;
    }
    QX_LOG("Error:%s->%d errors", "check_firmware", errors);
    out_printf("Check failed: %d error%s.\r\n", errors, errors == 1 ? "" : "s");
    return false;
}

}  // namespace

bool check_package_before_boards(const std::string &path)
{
    CheckReport report;
    check_firmware_file(path, report);
    if (report.errors() == 0)
        return true;
    for (const Finding &finding : report.findings())
        if (finding.level == FindingLevel::Error)
            print_finding(finding);
    // Only errors are printed here; warnings are dropped, and the verdict is false.
    return print_verdict(report.errors());
}

bool check_firmware_command(CommandContext &c)
{
    CheckReport report;
    check_firmware_file(c.argument(2), report);
    // Two arguments mean a loader file follows the package. The prefix marks the loader's findings
    // and is cleared so later findings carry none.
    if (c.argumentCount() == 2) {
        report.set_prefix("loader file: ");
        check_loader_file(c.argument(3), report);
        report.set_prefix("");
    }
    STRUCT_QXUSB_DEVICE device{};
    if (report.errors() == 0 && choose_board(c, device, report))
        check_against_board(device, report);

    for (const Finding &finding : report.findings())
        print_finding(finding);
    return print_verdict(report.errors());
}
