#include "cli/junit_report.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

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
// quote_name leaves such a name alone and escapes every other.
bool fits_xml(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    // Beyond control characters, quote_name only changes a name for shell
    // characters (quotes it) or bad UTF-8 (escapes it): take it as it is
    // when the quoted form holds it whole.
    return quote_name(name).find("$'") == std::string::npos;
}

std::string printed(const pugi::xml_node& node) {
    std::ostringstream text;
    node.print(text, "  ", pugi::format_indent, pugi::encoding_utf8, 2);
    return text.str();
}

} // namespace

JunitReport::JunitReport(Console& console, RunKind run, bool many)
    : console_(console), run_(run), messages_(console, run, many, TextReport::messages_only),
      spool_(std::tmpfile(), [](std::FILE* file) { return file != nullptr ? std::fclose(file) : 0; }) {}

void JunitReport::file(const FileReport& report) {
    messages_.file(report);
    pugi::xml_document fragment;
    pugi::xml_node testcase = fragment.append_child("testcase");
    // A name that XML cannot hold as it is goes as messages quote it, which
    // a shell reads back into the same bytes.
    testcase.append_attribute("name").set_value(
        (fits_xml(report.path) ? report.path : quote_name(report.path)).c_str());
    testcase.append_attribute("classname").set_value(std::string(suite_name(run_)).c_str());
    std::string messages;
    for (const Fault& fault : report.faults) messages += fault.message() + "\n";
    if (report.verdict == Verdict::to_repair) {
        pugi::xml_node failure = testcase.append_child("failure");
        const std::string what = counted(report.repairs, "COLROW record", "COLROW records") + " to repair";
        failure.append_attribute("type").set_value("needs-repair");
        failure.append_attribute("message").set_value(what.c_str());
        failure.text().set((what + "\n" + messages).c_str());
    } else if (report.verdict == Verdict::in_trouble) {
        const Fault& trouble = *report.trouble();
        pugi::xml_node error = testcase.append_child("error");
        error.append_attribute("type").set_value(std::string(fault_name(trouble.kind)).c_str());
        error.append_attribute("message").set_value(trouble.message().c_str());
        error.text().set(messages.c_str());
    } else if (!messages.empty()) {
        // Warnings of a file that passed.
        testcase.append_child("system-err").text().set(messages.c_str());
    }
    const std::string text = printed(testcase);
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
    pugi::xml_document document;
    pugi::xml_node declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version").set_value("1.0");
    declaration.append_attribute("encoding").set_value("UTF-8");
    pugi::xml_node suites = document.append_child("testsuites");
    const std::string name(suite_name(run_));
    suites.append_attribute("name").set_value(name.c_str());
    suites.append_attribute("tests").set_value(tally.files());
    suites.append_attribute("failures").set_value(tally.to_repair);
    suites.append_attribute("errors").set_value(tally.in_trouble);
    pugi::xml_node suite = suites.append_child("testsuite");
    suite.append_attribute("name").set_value(name.c_str());
    suite.append_attribute("tests").set_value(tally.files());
    suite.append_attribute("failures").set_value(tally.to_repair);
    suite.append_attribute("errors").set_value(tally.in_trouble);
    suite.append_attribute("skipped").set_value(0);
    pugi::xml_node property = suite.append_child("properties").append_child("property");
    property.append_attribute("name").set_value("exit-status");
    property.append_attribute("value").set_value(status);
    std::ostringstream text;
    document.save(text, "  ", pugi::format_indent | pugi::format_no_empty_element_tags, pugi::encoding_utf8);
    // The testcases go in before the testsuite's end tag.
    const std::string head_and_tail = text.str();
    const std::size_t tail = head_and_tail.rfind("</testsuite>");
    const std::size_t line_start = head_and_tail.rfind('\n', tail) + 1;
    console_.print(std::string_view(head_and_tail).substr(0, line_start));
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
    console_.print(std::string_view(head_and_tail).substr(line_start));
}

} // namespace strmfix
