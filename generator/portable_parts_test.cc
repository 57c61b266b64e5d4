// What the generator does itself where a system lacks it: pattern matching
// for --exclude (Windows has no fnmatch), held to what it stands in for.
#include "generator.hpp"

#include <gtest/gtest.h>

#include <fnmatch.h>

using namespace quennate;

namespace {

// Runs glob_match and the system's fnmatch over each pairing of a pattern with a text, with and
// without the pathname rule, and wants the same answer from both. No expected results are listed,
// so a new case needs only its string.
TEST(GlobMatch, AgreesWithTheCLibrarysFnmatch) {
    const char *const patterns[] = {
        "*", "*.o", "a?c", "[abc]x", "[!a]", "[^a]", "[]a]", "[a-c]", "[!]]", "[", "a[", "[a", "\\*", "a\\",
        "\\", "[[:digit:]]*", "[[:alpha:]", "[[:bogus:]]", "*/x", "a/*", "a*b", "**", "[a\\]]", "[\\]", "[a-]",
        "[-a]", "*[", "[z-a]", "a/?", "a[/]b", "[!a]b", ".*", "*~", "build/*.o", "a*/b", "[[:space:]]",
        "x[a-c-e]", "[\\!a]", "*.[ch]", "?*?", "[[:upper:][:digit:]]*", "\\[a]", "a**b", "[!/]*"};
    const char *const texts[] = {"", "a", "abc", "ax", "bx", ".x", "]", "[", "a[", "*", "a\\", "\\", "1a",
                                 "a/x", "x", "a/b", "ab", "axxb", "a/c/b", "-", "z", ".hidden", "foo~",
                                 "build/x.o", "build/sub/x.o", "a/", "a-b", "e", "d", "!", " ", "ab/b",
                                 "main.c", "Q9", "[a]", "/x", "\xc3\xa9"};
    for (const char *pattern : patterns)
        for (const char *text : texts)
            for (bool pathname : {false, true})
                EXPECT_EQ(glob_match(pattern, text, pathname),
                          ::fnmatch(pattern, text, pathname ? FNM_PATHNAME : 0) == 0)
                    << "pattern \"" << pattern << "\" text \"" << text << "\" pathname " << pathname;
}

}  // namespace
