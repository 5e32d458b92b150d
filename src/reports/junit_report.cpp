#include "reports/junit_report.hpp"

#include "files/message_text.hpp"
#include "io/out_of_memory.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include <pugixml.hpp>

namespace strmfix {

namespace {

std::string_view suite_name(RunKind run) {
    switch (run) {
    case RunKind::copy: return "strmfix";
    case RunKind::check: return "strmfix --check";
    case RunKind::in_place: return "strmfix --in-place";
    case RunKind::info: return "strmfix --info";
    case RunKind::hash: return "strmfix --hash";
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

// Text that pugixml prints, gathered into a string.
struct StringWriter final : pugi::xml_writer {
    std::string text;
    void write(const void* data, std::size_t size) override { text.append(static_cast<const char*>(data), size); }
};

// pugixml answers an allocation that fails with an empty node or attribute
// rather than an exception: each step is checked, so that a document short
// of memory fails the run instead of coming out incomplete.
pugi::xml_node child(pugi::xml_node parent, const char* name) {
    pugi::xml_node node = parent.append_child(name);
    if (!node) throw_out_of_memory();
    return node;
}

template <class Value>
void attribute(pugi::xml_node node, const char* name, const Value& value) {
    if (!node.append_attribute(name).set_value(value)) throw_out_of_memory();
}

void text(pugi::xml_node node, const std::string& value) {
    if (!node.text().set(value.c_str())) throw_out_of_memory();
}

// The <testcase> element, indented to stand inside <testsuite>. `outcome`
// is empty for a test that passes (`body`, if any, goes in <system-err>),
// else "failure" or "error" with its type, message and text.
std::string testcase(const std::string& name, const std::string& classname, const char* outcome,
                     const std::string& type, const std::string& message, const std::string& body) {
    pugi::xml_document fragment;
    pugi::xml_node node = child(fragment, "testcase");
    attribute(node, "name", name.c_str());
    attribute(node, "classname", classname.c_str());
    if (outcome != nullptr) {
        pugi::xml_node result = child(node, outcome);
        attribute(result, "type", type.c_str());
        attribute(result, "message", message.c_str());
        text(result, body);
    } else if (!body.empty()) {
        text(child(node, "system-err"), body);
    }
    StringWriter writer;
    node.print(writer, "  ", pugi::format_indent, pugi::encoding_utf8, 2);
    return std::move(writer.text);
}

// The whole document with a <testsuite> that holds only its properties;
// the testcases go in front of the line of its end tag.
std::string document(std::string_view suite, const Tally& tally, int status) {
    const std::string name(suite);
    // Files to repair, and with --strict those whose warnings fail them.
    const std::uint64_t failures = tally.to_repair + tally.strict_failures;
    pugi::xml_document document;
    pugi::xml_node declaration = document.append_child(pugi::node_declaration);
    if (!declaration) throw_out_of_memory();
    attribute(declaration, "version", "1.0");
    attribute(declaration, "encoding", "UTF-8");
    pugi::xml_node suites = child(document, "testsuites");
    attribute(suites, "name", name.c_str());
    attribute(suites, "tests", tally.files());
    attribute(suites, "failures", failures);
    attribute(suites, "errors", tally.in_trouble);
    pugi::xml_node one = child(suites, "testsuite");
    attribute(one, "name", name.c_str());
    attribute(one, "tests", tally.files());
    attribute(one, "failures", failures);
    attribute(one, "errors", tally.in_trouble);
    attribute(one, "skipped", 0);
    pugi::xml_node property = child(child(one, "properties"), "property");
    attribute(property, "name", "exit-status");
    attribute(property, "value", status);
    StringWriter writer;
    document.save(writer, "  ", pugi::format_indent | pugi::format_no_empty_element_tags, pugi::encoding_utf8);
    return std::move(writer.text);
}

} // namespace

JunitReport::JunitReport(ReportOutput& console, RunKind run, bool many)
    : console_(console), run_(run), messages_(console, run, many, TextReport::messages_only),
      spool_(std::tmpfile(), [](std::FILE* file) { return file != nullptr ? std::fclose(file) : 0; }) {}

JunitReport::~JunitReport() = default;

void JunitReport::file(const FileReport& report) {
    messages_.file(report);
    // A name that XML cannot hold as it is goes as messages quote it, which
    // a shell reads back into the same bytes.
    const std::string name = fits_xml(report.path) ? report.path : quote_name(report.path);
    const std::string classname(suite_name(run_));
    // The lines standard error gives the file's problems in a run of this
    // kind, with --check's trouble, which its own line gives, among them.
    std::string messages;
    for (const ProblemLine& line : problem_lines(report, run_, nullptr))
        messages += "strmfix: " + line.file + ": " + located(line.what, line.at) + "\n";
    if (report.verdict == Verdict::to_repair) {
        const std::string message = report.repairs > 0
                                        ? counted(report.repairs, "COLROW record", "COLROW records") + " to repair"
                                        : needs_repair_text(report);
        spool(testcase(name, classname, "failure", "needs-repair", message, message + "\n" + messages));
    } else if (report.verdict == Verdict::in_trouble) {
        const Fault& trouble = *report.trouble();
        spool(testcase(name, classname, "error", std::string(fault_name(trouble.kind)), trouble.message(), messages));
    } else if (report.strict && report.rule_warnings() > 0) {
        // With --strict a warning fails its test case, as a repair to make
        // does: the first warning of the stream's rules names the failure.
        const auto first = std::find_if(report.faults.begin(), report.faults.end(), [](const Fault& fault) {
            return fault.warning && !fault.info && is_rule_kind(fault.kind);
        });
        std::string type, message;
        if (first != report.faults.end()) {
            type = fault_name(first->kind);
            message = first->message();
        }
        spool(testcase(name, classname, "failure", type, message, messages));
    } else {
        spool(testcase(name, classname, nullptr, {}, {}, messages));
    }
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
    const std::string document = strmfix::document(suite_name(run_), tally, status);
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
