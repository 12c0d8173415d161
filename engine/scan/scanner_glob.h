// Glob patterns for the scanner's exclusions and the user's ignore rules.
//
// A pattern is matched against a whole root-relative path with "/" separators, case-sensitively:
//   *        any run of characters, "/" included
//   ?        any one character, "/" included
//   [...]    one character of the set ("a-z" ranges; "!" or "^" first negates; "]" first is literal)
//   {a,b}    any one of the comma-separated alternatives (not nested)
//   **       as a whole path component: any number of folders ("**/x" also matches a top-level "x",
//            "a/**" everything below "a", "a/**/b" also "a/b"); elsewhere it is the same as "*"
// "\" is an ordinary character, so Windows-style rules stay literal.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar::scanner {

// A pattern that does not compile; what() is the reason, without the pattern.
class GlobError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Glob {
  public:
    // Throws `GlobError` for an unclosed "[" or "{", or a "{" inside another.
    static Glob compile(std::string_view pattern);

    bool matches(std::string_view path) const;
    const std::string& pattern() const { return m_pattern; }

    struct Token;

  private:
    friend class ExclusionSet;
    struct Alternative;
    // `decoded` is `path` as code points, made on first need and shared between calls.
    bool matches(std::string_view path, std::u32string& decoded) const;

    std::string m_pattern;
    // One per expansion of the "{...}" groups.
    std::vector<Alternative> m_alternatives;
};

struct Glob::Token {
    enum class Kind {
        literal,           // `ch`
        any_char,          // ?
        any_run,           // *
        recursive_prefix,  // leading "**/": nothing, or anything that ends with "/"
        recursive_middle,  // "/**/": "/" or "/" + anything + "/"
        recursive_suffix,  // trailing "/**": "/" + anything
        char_class,        // [...]
    };
    Kind kind = Kind::literal;
    char32_t ch = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
};

struct Glob::Alternative {
    std::vector<Token> tokens;
    // Most patterns are a name with at most a leading "**/" and a trailing "/**" (all the built-in ones
    // are): those are matched on the UTF-8 text directly.
    bool plain = false;
    bool any_folder_before = false;
    bool anything_below = false;
    std::string literal;
};

// The exclusions of one scan: the built-in patterns, then the root's ignore rules.
class ExclusionSet {
  public:
    void add(Glob glob) { m_globs.push_back(std::move(glob)); }
    bool matches(std::string_view relative_path) const;

  private:
    std::vector<Glob> m_globs;
};

// Folders and files of the operating system and of version control that are never synced.
const std::vector<std::string>& built_in_exclusions();

}  // namespace pelmar::scanner
