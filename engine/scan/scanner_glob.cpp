#include "engine/scan/scanner_glob.h"

#include <optional>

#include "engine/support/utf8.h"

namespace pelmar::scanner {

namespace {

using Token = Glob::Token;
using Kind = Glob::Token::Kind;

Token token_of(Kind kind) {
    Token token;
    token.kind = kind;
    return token;
}

// Renders one code point as UTF-8 text, for error messages.
std::string describe(char32_t cp) {
    return utf8::encode(std::u32string_view(&cp, 1));
}

// Index of the "]" that closes the class opened at `open`, or none when it is never closed. A "]"
// right after the opening (or after its "!"/"^") is a member, not the end.
std::optional<std::size_t> class_end(const std::u32string& p, std::size_t open) {
    // Example: in "[]a]" the "]" at index 1 is skipped as a member and the class ends at index 3.
    // "[!]" skips both "!" and "]" and finds no close, so it counts as unclosed.
    std::size_t i = open + 1;
    if (i < p.size() && (p[i] == U'!' || p[i] == U'^')) {
        ++i;
    }
    if (i < p.size() && p[i] == U']') {
        ++i;
    }
    for (; i < p.size(); ++i) {
        if (p[i] == U']') {
            return i;
        }
    }
    return std::nullopt;
}

[[noreturn]] void unclosed_class() {
    throw GlobError("unclosed character class (missing ']')");
}

// Expands the "{a,b}" groups into plain patterns (classes are copied untouched).
std::vector<std::u32string> expand_alternatives(const std::u32string& p) {
    // Starts with one empty string so that text before any group has somewhere to go. Each closed
    // group multiplies the results: "a{b,c}d" gives "a", then "ab" and "ac", then "abd" and "acd".
    std::vector<std::u32string> results{std::u32string()};
    std::optional<std::vector<std::u32string>> group;  // alternatives of the open group
    auto append_text = [&](std::u32string_view text) {
        if (group) {
            group->back().append(text);
        } else {
            for (auto& r : results) {
                r.append(text);
            }
        }
    };
    for (std::size_t i = 0; i < p.size(); ++i) {
        const char32_t c = p[i];
        if (c == U'[') {
            const auto end = class_end(p, i);
            if (!end) {
                unclosed_class();
            }
            // The whole class is copied at once, so a "{", "," or "}" inside "[...]" is a member
            // of the set, not group syntax.
            append_text(std::u32string_view(p).substr(i, *end - i + 1));
            i = *end;
        } else if (c == U'{') {
            if (group) {
                throw GlobError("alternative groups cannot be nested");
            }
            // The group starts with one empty alternative, so "{}" adds nothing and "{,x}" yields
            // both "" and "x".
            group.emplace(1);
        } else if (c == U',' && group) {
            group->emplace_back();
        } else if (c == U'}' && group) {
            std::vector<std::u32string> expanded;
            expanded.reserve(results.size() * group->size());
            for (const auto& r : results) {
                for (const auto& alternative : *group) {
                    expanded.push_back(r + alternative);
                }
            }
            results = std::move(expanded);
            group.reset();
        } else {
            // A "," or "}" outside a group also lands here and stays an ordinary character.
            append_text(std::u32string_view(&p[i], 1));
        }
    }
    if (group) {
        throw GlobError("unclosed alternative group (missing '}')");
    }
    return results;
}

Token parse_class(const std::u32string& p, std::size_t open, std::size_t close) {
    Token token = token_of(Kind::char_class);
    std::size_t i = open + 1;
    if (p[i] == U'!' || p[i] == U'^') {
        token.negated = true;
        ++i;
    }
    while (i < close) {
        const char32_t low = p[i];
        // "a-z" is a range; a "-" first or last in the set is itself a member.
        if (i + 2 < close && p[i + 1] == U'-') {
            const char32_t high = p[i + 2];
            if (low > high) {
                throw GlobError("invalid character range '" + describe(low) + "-" + describe(high) + "'");
            }
            token.ranges.emplace_back(low, high);
            i += 3;
        } else {
            token.ranges.emplace_back(low, low);
            ++i;
        }
    }
    return token;
}

std::vector<Token> tokenize(const std::u32string& p) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    // True when the run of stars fills a whole path component: it begins the pattern or follows
    // "/", and it ends the pattern or precedes "/".
    auto is_star_run_component = [&](std::size_t start, std::size_t end) {
        return (start == 0 || p[start - 1] == U'/') && (end == p.size() || p[end] == U'/');
    };
    while (i < p.size()) {
        const char32_t c = p[i];
        if (c == U'*') {
            std::size_t end = i;
            while (end < p.size() && p[end] == U'*') {
                ++end;
            }
            // Two or more stars that share a component with other text, as in "a**b", fall through
            // to `any_run`. So does a pattern of just "**", because it has no "/" on either side.
            const bool recursive = end - i >= 2 && is_star_run_component(i, end);
            const bool after_literal_slash =
                !tokens.empty() && tokens.back().kind == Kind::literal && tokens.back().ch == U'/';
            if (recursive && i == 0 && end < p.size()) {
                tokens.push_back(token_of(Kind::recursive_prefix));
                i = end + 1;  // the "/" belongs to the prefix
            } else if (recursive && i > 0 && end < p.size() && after_literal_slash) {
                tokens.back() = token_of(Kind::recursive_middle);
                i = end + 1;
            } else if (recursive && i > 0 && end == p.size() && after_literal_slash) {
                tokens.back() = token_of(Kind::recursive_suffix);
                i = end;
            } else {
                tokens.push_back(token_of(Kind::any_run));
                i = end;
            }
        } else if (c == U'?') {
            tokens.push_back(token_of(Kind::any_char));
            ++i;
        } else if (c == U'[') {
            const auto close = class_end(p, i);
            if (!close) {
                unclosed_class();
            }
            tokens.push_back(parse_class(p, i, *close));
            i = *close + 1;
        } else {
            Token literal = token_of(Kind::literal);
            literal.ch = c;
            tokens.push_back(std::move(literal));
            ++i;
        }
    }
    return tokens;
}

bool class_contains(const Token& token, char32_t c) {
    bool found = false;
    for (const auto& [low, high] : token.ranges) {
        if (c >= low && c <= high) {
            found = true;
            break;
        }
    }
    // A character in a negated class matches when it is in no range.
    return found != token.negated;
}

// Dynamic programme over (token, position), from the last token backwards: `next[p]` says whether the
// tokens after the current one match text[p..], `current[p]` whether the current one onwards does.
bool match_tokens(const std::vector<Token>& tokens, const std::u32string& text) {
    const std::size_t n = text.size();
    std::vector<char> next(n + 1, 0);
    std::vector<char> current(n + 1, 0);
    // An empty token list matches only at the end of the text. So an empty pattern matches only
    // the empty path.
    next[n] = 1;
    for (std::size_t t = tokens.size(); t-- > 0;) {
        const Token& token = tokens[t];
        const bool may_be_empty = token.kind == Kind::any_run || token.kind == Kind::recursive_prefix;
        current[n] = may_be_empty && next[n];
        // For position p + 1: whether the rest matches after some run that ends with "/" (slash_end),
        // and after any run at all (any_end).
        bool slash_end = false;
        // `any_end` is the OR of `next` over every position after p. `slash_end` says whether some
        // "/" at or after p + 1 is followed by a matching rest.
        bool any_end = next[n];
        for (std::size_t p = n; p-- > 0;) {
            const char32_t c = text[p];
            const bool slash_end_here = (c == U'/' && next[p + 1]) || slash_end;
            bool ok = false;
            switch (token.kind) {
                case Kind::literal:
                    ok = c == token.ch && next[p + 1];
                    break;
                case Kind::any_char:
                    ok = next[p + 1];
                    break;
                case Kind::char_class:
                    ok = class_contains(token, c) && next[p + 1];
                    break;
                case Kind::any_run:
                    // The star either stops here (next[p]) or takes text[p] and goes on as the
                    // same star (current[p + 1]). This is why positions run from the end
                    // backwards.
                    ok = next[p] || current[p + 1];
                    break;
                case Kind::recursive_prefix:  // nothing, or a run ending with "/"
                    ok = next[p] || slash_end_here;
                    break;
                case Kind::recursive_middle:  // "/", or "/" + run + "/"
                    ok = c == U'/' && (next[p + 1] || slash_end);
                    break;
                case Kind::recursive_suffix:  // "/" + any run
                    // Also true for a path that ends at that "/", since any_end includes next[n].
                    ok = c == U'/' && any_end;
                    break;
            }
            current[p] = ok;
            slash_end = slash_end_here;
            any_end = any_end || next[p];
        }
        // After the swap, `next` holds this token's row for the token before it. After the last
        // token it holds the row of token 0.
        std::swap(next, current);
    }
    return next[0] != 0;
}

}  // namespace

Glob Glob::compile(std::string_view pattern) {
    Glob glob;
    // The original text is kept for `pattern()`.
    glob.m_pattern = std::string(pattern);
    for (const auto& expansion : expand_alternatives(utf8::decode_lossy(pattern))) {
        Alternative alternative;
        alternative.tokens = tokenize(expansion);
        const auto& tokens = alternative.tokens;
        std::size_t first = 0;
        std::size_t last = tokens.size();
        alternative.any_folder_before = last > 0 && tokens.front().kind == Kind::recursive_prefix;
        first += alternative.any_folder_before ? 1 : 0;
        alternative.anything_below = last > first && tokens.back().kind == Kind::recursive_suffix;
        last -= alternative.anything_below ? 1 : 0;
        alternative.plain = true;
        std::u32string literal;
        // The loop stops at the first non-literal token. `literal` is only read while `plain`
        // stays true.
        for (std::size_t i = first; i < last && alternative.plain; ++i) {
            alternative.plain = tokens[i].kind == Kind::literal;
            literal.push_back(tokens[i].ch);
        }
        alternative.literal = utf8::encode(literal);
        glob.m_alternatives.push_back(std::move(alternative));
    }
    return glob;
}

namespace {

// The checks of plain patterns, without building "/<name>/" texts: they run for every entry of every
// scan walk.

// "<name>/" at the start of `path`.
bool starts_with_folder(std::string_view path, std::string_view name) {
    // Example: "a/b" starts with the folder "a". The size check keeps "a" itself, with no "/"
    // after it, from being a hit.
    return path.size() > name.size() && path[name.size()] == '/' && path.substr(0, name.size()) == name;
}

// "/<name>/" anywhere in `path`.
bool contains_folder(std::string_view path, std::string_view name) {
    for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        const std::size_t end = slash + 1 + name.size();
        if (end < path.size() && path[end] == '/' && path.substr(slash + 1, name.size()) == name) {
            return true;
        }
    }
    return false;
}

// "/<name>" at the end of `path`.
bool ends_with_entry(std::string_view path, std::string_view name) {
    // Example: "x/Thumbs.db" ends with the entry "Thumbs.db"; "xThumbs.db" does not, because a "/"
    // must come before the name.
    return path.size() > name.size() && path[path.size() - name.size() - 1] == '/' &&
           path.substr(path.size() - name.size()) == name;
}

}  // namespace

bool Glob::matches(std::string_view path) const {
    std::u32string decoded;
    return matches(path, decoded);
}

bool Glob::matches(std::string_view path, std::u32string& decoded) const {
    for (const auto& alternative : m_alternatives) {
        if (alternative.plain) {
            const std::string& name = alternative.literal;
            bool hit = false;
            if (alternative.anything_below) {
                // "<name>/..." wherever a folder may begin
                hit = starts_with_folder(path, name) ||
                      (alternative.any_folder_before && contains_folder(path, name));
            } else {
                hit = path == name || (alternative.any_folder_before && ends_with_entry(path, name));
            }
            if (hit) {
                return true;
            }
            continue;
        }
        // The path is decoded only when a non-plain alternative needs it. The result is kept in
        // `decoded` for later alternatives and later globs.
        if (decoded.empty() && !path.empty()) {
            decoded = utf8::decode_lossy(path);
        }
        if (match_tokens(alternative.tokens, decoded)) {
            return true;
        }
    }
    return false;
}

bool ExclusionSet::matches(std::string_view relative_path) const {
    // One decoded buffer serves every glob for this path, so the path is decoded at most once per
    // call.
    std::u32string decoded;
    for (const auto& glob : m_globs) {
        if (glob.matches(relative_path, decoded)) {
            return true;
        }
    }
    return false;
}

const std::vector<std::string>& built_in_exclusions() {
    // The vector is allocated once and never freed, so the reference stays valid even during
    // static destruction. Each folder appears twice: once as the bare entry and once with
    // everything below it.
    static const std::vector<std::string>& patterns = *new std::vector<std::string>{
        "**/.git",
        "**/.git/**",
        "**/$RECYCLE.BIN",
        "**/$RECYCLE.BIN/**",
        "**/System Volume Information",
        "**/System Volume Information/**",
        "**/Thumbs.db",
        "**/desktop.ini",
    };
    return patterns;
}

}  // namespace pelmar::scanner
