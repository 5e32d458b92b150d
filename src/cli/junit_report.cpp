#include "cli/junit_report.hpp"

#include "cli/junit_xml.hpp"
#include "cli/command_line_messages.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

#include <dlfcn.h>
#include <unistd.h>

namespace strmfix {

namespace {

std::string_view suite_name(RunKind run) {
    switch (run) {
    case RunKind::copy: return "strmfix";
    case RunKind::check: return "strmfix --check";
    case RunKind::in_place: return "strmfix --in-place";
    }
    return "strmfix";
}

// Whether `name` can stand in an XML document as it is: valid UTF-8 with no
// control character (XML 1.0 cannot hold most of them even escaped).
bool fits_xml(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    // quote_name escapes bad UTF-8 (and control characters) as $'...'.
    return quote_name(name).find("$'") == std::string::npos;
}

// Where the module is looked for: beside the program (a build tree), then
// where `cmake --install` puts it, relative to the program's folder.
std::string module_path(const char* relative) {
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return relative;
    const std::string program(self, static_cast<std::size_t>(length));
    return program.substr(0, program.rfind('/') + 1) + relative;
}

} // namespace

// The module's three functions, loaded once for the run.
struct JunitReport::Module {
    void* handle = nullptr;
    decltype(&strmfix_junit_testcase) testcase = nullptr;
    decltype(&strmfix_junit_document) document = nullptr;
    decltype(&strmfix_junit_free) release = nullptr;

    Module() {
        std::string why;
        for (const char* place : {"strmfix-junit.so", STRMFIX_JUNIT_MODULE}) {
            handle = ::dlopen(module_path(place).c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle != nullptr) break;
            if (why.empty()) why = ::dlerror();
        }
        if (handle == nullptr) throw std::runtime_error(std::string(messages::no_junit_module) + " " + why);
        testcase = reinterpret_cast<decltype(testcase)>(::dlsym(handle, "strmfix_junit_testcase"));
        document = reinterpret_cast<decltype(document)>(::dlsym(handle, "strmfix_junit_document"));
        release = reinterpret_cast<decltype(release)>(::dlsym(handle, "strmfix_junit_free"));
        if (testcase == nullptr || document == nullptr || release == nullptr)
            throw std::runtime_error(std::string(messages::no_junit_module) + " " + ::dlerror());
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    ~Module() {
        if (handle != nullptr) ::dlclose(handle);
    }

    // The module's text as a string, released.
    std::string taken(char* text) const {
        if (text == nullptr) throw std::bad_alloc();
        std::string copy(text);
        release(text);
        return copy;
    }
};

JunitReport::JunitReport(Console& console, RunKind run, bool many)
    : console_(console), run_(run), messages_(console, run, many, TextReport::messages_only),
      module_(std::make_unique<Module>()),
      spool_(std::tmpfile(), [](std::FILE* file) { return file != nullptr ? std::fclose(file) : 0; }) {}

JunitReport::~JunitReport() = default;

void JunitReport::file(const FileReport& report) {
    messages_.file(report);
    // A name that XML cannot hold as it is goes as messages quote it, which
    // a shell reads back into the same bytes.
    const std::string name = fits_xml(report.path) ? report.path : quote_name(report.path);
    const std::string classname(suite_name(run_));
    std::string messages;
    for (const Fault& fault : report.faults) messages += fault.message() + "\n";
    StrmfixJunitCase testcase = {name.c_str(), classname.c_str(), 0, "", "", messages.c_str()};
    std::string type, message, text;
    if (report.verdict == Verdict::to_repair) {
        message = report.repairs > 0 ? counted(report.repairs, "COLROW record", "COLROW records") + " to repair"
                                     : needs_repair_text(report);
        text = message + "\n" + messages;
        testcase = {name.c_str(), classname.c_str(), 1, "needs-repair", message.c_str(), text.c_str()};
    } else if (report.verdict == Verdict::in_trouble) {
        const Fault& trouble = *report.trouble();
        type = fault_name(trouble.kind);
        message = trouble.message();
        testcase = {name.c_str(), classname.c_str(), 2, type.c_str(), message.c_str(), messages.c_str()};
    } else if (report.strict && report.rule_warnings() > 0) {
        // With --strict a warning fails its test case, as a repair to make does.
        for (const Fault& fault : report.faults)
            if (fault.warning && !fault.info && is_rule_kind(fault.kind)) {
                type = fault_name(fault.kind);
                message = fault.message();
                break;
            }
        testcase = {name.c_str(), classname.c_str(), 1, type.c_str(), message.c_str(), messages.c_str()};
    }
    spool(module_->taken(module_->testcase(&testcase)));
}

void JunitReport::spool(const std::string& text) {
    if (spool_ != nullptr) {
        if (std::fwrite(text.data(), 1, text.size(), spool_.get()) == text.size()) {
            spooled_ += text.size();
            return;
        }
        // The temporary file is full: what it holds comes back to memory.
        held_.resize(spooled_);
        if (std::fflush(spool_.get()) != 0 || std::fseek(spool_.get(), 0, SEEK_SET) != 0 ||
            std::fread(held_.data(), 1, spooled_, spool_.get()) != spooled_)
            throw std::runtime_error(std::strerror(errno));
        spool_.reset();
    }
    held_ += text;
}

void JunitReport::end(const Tally& tally, int status) {
    const std::string name(suite_name(run_));
    const std::string document = module_->taken(
        module_->document(name.c_str(), tally.files(), tally.to_repair, tally.in_trouble, status));
    // The testcases go in before the testsuite's end tag.
    const std::size_t line_start = document.rfind('\n', document.rfind("</testsuite>")) + 1;
    console_.print(std::string_view(document).substr(0, line_start));
    if (spool_ != nullptr) {
        if (std::fflush(spool_.get()) != 0 || std::fseek(spool_.get(), 0, SEEK_SET) != 0)
            throw std::runtime_error(std::strerror(errno));
        char buffer[64 * 1024];
        for (std::uint64_t left = spooled_; left > 0;) {
            const std::size_t got = std::fread(buffer, 1, std::min<std::uint64_t>(sizeof buffer, left), spool_.get());
            if (got == 0) throw std::runtime_error(std::strerror(std::ferror(spool_.get()) ? errno : EIO));
            console_.print({buffer, got});
            left -= got;
        }
    }
    console_.print(held_);
    console_.print(std::string_view(document).substr(line_start));
}

} // namespace strmfix
