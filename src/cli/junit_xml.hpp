// The XML of the JUnit report, made by pugixml in a module of its own
// (strmfix-junit.so) that the program loads only for --report=junit: a
// library linked into the program is in memory for every run, and the
// XML library is as large as the rest of the command line. The interface
// is plain C, so the module needs nothing of the program.
#pragma once

#include <cstdint>

extern "C" {

// What a testcase holds. `outcome` 0 passes, 1 has a failure, 2 an error;
// `type` and `message` are the failure's or error's attributes and `text`
// its text, or the text of <system-err> for a test that passes (empty:
// none). Every string is UTF-8.
struct StrmfixJunitCase {
    const char* name;
    const char* classname;
    int outcome;
    const char* type;
    const char* message;
    const char* text;
};

// The <testcase> element, indented to stand inside <testsuite>: text to
// release with strmfix_junit_free, or null when memory ran out.
char* strmfix_junit_testcase(const StrmfixJunitCase* testcase);

// The whole document with a <testsuite> that holds only its properties;
// the testcases go in front of the line of its end tag.
char* strmfix_junit_document(const char* suite, std::uint64_t tests, std::uint64_t failures, std::uint64_t errors,
                             int status);

void strmfix_junit_free(char* text);

} // extern "C"
