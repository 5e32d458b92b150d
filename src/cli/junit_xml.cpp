/*
 * Builds the JUnit XML with pugixml behind a plain C interface. strmfix_junit_testcase renders one
 * testcase element, and strmfix_junit_document renders the whole document with a testsuite that
 * holds only its properties. Each returns a malloc'd copy that the caller gives back through
 * strmfix_junit_free. A bad_alloc is caught and becomes a null return, so no C++ exception crosses
 * the C boundary.
 */
#include "cli/junit_xml.hpp"

#include <pugixml.hpp>

#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <string>

namespace {

// The copy includes the terminating NUL and comes from malloc, so the std::free in
// strmfix_junit_free matches it. It is null when malloc fails, and the callers pass that on as
// memory run out.
char* copied(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

} // namespace

extern "C" {

char* strmfix_junit_testcase(const StrmfixJunitCase* testcase) try {
    pugi::xml_document fragment;
    pugi::xml_node node = fragment.append_child("testcase");
    node.append_attribute("name").set_value(testcase->name);
    node.append_attribute("classname").set_value(testcase->classname);
    // An outcome of 1 becomes <failure> and any other non-zero value becomes <error>. A passing
    // case gets <system-err> only when its text is non-empty.
    if (testcase->outcome != 0) {
        pugi::xml_node result = node.append_child(testcase->outcome == 1 ? "failure" : "error");
        result.append_attribute("type").set_value(testcase->type);
        result.append_attribute("message").set_value(testcase->message);
        result.text().set(testcase->text);
    } else if (testcase->text[0] != '\0') {
        node.append_child("system-err").text().set(testcase->text);
    }
    std::ostringstream text;
    // Depth 2 indents the element as it stands inside testsuites and testsuite, so it lines up
    // once spliced into the document.
    node.print(text, "  ", pugi::format_indent, pugi::encoding_utf8, 2);
    return copied(text.str());
} catch (const std::bad_alloc&) {
    return nullptr;
}

char* strmfix_junit_document(const char* suite, std::uint64_t tests, std::uint64_t failures, std::uint64_t errors,
                             int status) try {
    pugi::xml_document document;
    pugi::xml_node declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version").set_value("1.0");
    declaration.append_attribute("encoding").set_value("UTF-8");
    pugi::xml_node suites = document.append_child("testsuites");
    suites.append_attribute("name").set_value(suite);
    suites.append_attribute("tests").set_value(tests);
    suites.append_attribute("failures").set_value(failures);
    suites.append_attribute("errors").set_value(errors);
    pugi::xml_node one = suites.append_child("testsuite");
    one.append_attribute("name").set_value(suite);
    one.append_attribute("tests").set_value(tests);
    one.append_attribute("failures").set_value(failures);
    one.append_attribute("errors").set_value(errors);
    one.append_attribute("skipped").set_value(0);
    pugi::xml_node property = one.append_child("properties").append_child("property");
    property.append_attribute("name").set_value("exit-status");
    property.append_attribute("value").set_value(status);
    std::ostringstream text;
    // With format_indent, </testsuite> stands on a line of its own, which lets the caller insert
    // the testcases in front of that line.
    document.save(text, "  ", pugi::format_indent | pugi::format_no_empty_element_tags, pugi::encoding_utf8);
    return copied(text.str());
} catch (const std::bad_alloc&) {
    return nullptr;
}

void strmfix_junit_free(char* text) { std::free(text); }

} // extern "C"
