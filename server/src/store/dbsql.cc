// SQL text for logs: a small MySQL lexer and the rules that find the
// literals of secret columns.
#include "store/dbsql.h"

#include <strings.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "base/config_reader.h"

namespace {

// Other takes any byte no other kind claims, such as "*", "+", "@" or "?". Keywords have no kind
// of their own: they come out as Ident, and word_is tells them apart.
enum class Tok { Ident, Literal, Number, LParen, RParen, Comma, Semi, Dot, Op, Other };

// Holds offsets, not text, so a token means something only together with the string that lex was
// given.
struct Token {
    Tok kind;
    size_t begin;  // Literal: the opening quote; Ident: the name without backticks
    size_t end;
};

// Bytes from 0x80 up count as word bytes so that a UTF-8 name stays one token. The parameter is
// unsigned because a signed char would make those bytes negative and fail the test.
bool is_word_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || c >= 0x80;
}

bool is_op_byte(char c) { return c == '=' || c == '<' || c == '>' || c == '!' || c == ':'; }

// End of a quoted run opened at s[i] (backslash escapes, doubled quotes);
// the text's end when it is not closed.
size_t quoted_end(std::string_view s, size_t i, bool backslash) {
    // The opening byte decides what closes the run, so a double quote inside '...' is plain
    // content.
    char q = s[i];
    size_t j = i + 1;
    while (j < s.size()) {
        if (backslash && s[j] == '\\') {
            // Skips the escaped byte too, so the quote in 'it\'s' does not close the literal. A
            // backslash as the last byte takes j past the end; the loop then stops and the text's
            // size is returned, not j.
            j += 2;
            continue;
        }
        if (s[j] == q) {
            // In 'a''b' the pair at offsets 2 and 3 is content, so the run ends at offset 6 and
            // stays one literal.
            if (j + 1 < s.size() && s[j + 1] == q) {
                j += 2;
                continue;
            }
            return j + 1;
        }
        j++;
    }
    return s.size();
}

// Blanks and comments leave no token, so the rules can treat toks[i + 1] as the next meaningful
// element however the statement is laid out.
std::vector<Token> lex(std::string_view s) {
    std::vector<Token> out;
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            i++;
        } else if (c == '#' || (c == '-' && i + 2 <= s.size() && s.substr(i, 2) == "--" &&
                                (i + 2 == s.size() || static_cast<unsigned char>(s[i + 2]) <= ' '))) {
            // "--" opens a comment only before a blank, a control byte or the text's end, so 5--3
            // stays an expression whose operands are still lexed.
            size_t nl = s.find('\n', i);
            i = nl == std::string_view::npos ? s.size() : nl + 1;
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            size_t close = s.find("*/", i + 2);
            i = close == std::string_view::npos ? s.size() : close + 2;
        } else if (c == '\'' || c == '"') {
            size_t e = quoted_end(s, i, true);
            out.push_back({Tok::Literal, i, e});
            i = e;
        } else if (c == '`') {
            size_t e = quoted_end(s, i, false);
            // The closing backtick is cut off only when there is one past the opening one. A lone
            // backtick at the text's end gives e == i + 1 and an empty name.
            out.push_back({Tok::Ident, i + 1, e > i + 1 && s[e - 1] == '`' ? e - 1 : e});
            i = e;
        } else if (is_word_byte(c)) {
            size_t j = i;
            while (j < s.size() && is_word_byte(static_cast<unsigned char>(s[j]))) j++;
            if (j < s.size() && (s[j] == '\'' || s[j] == '"')) {
                // A literal with an introducer or a type prefix (x'..', _utf8mb4'..').
                i = j;
                // The prefix leaves no token; the next round lexes the literal from its quote.
                // ('PASSWORD', _utf8mb4'x') therefore still reads as Literal, Comma, Literal,
                // which the key/value rule needs.
                continue;
            }
            // The first byte decides for the whole run: 0x1F is one Number, while 1.5 becomes
            // Number, Dot, Number.
            out.push_back({c >= '0' && c <= '9' ? Tok::Number : Tok::Ident, i, j});
            i = j;
        } else if (is_op_byte(static_cast<char>(c))) {
            size_t j = i;
            while (j < s.size() && is_op_byte(s[j])) j++;
            // The whole run is one token, so "<=>" is never seen as "<=" followed by ">";
            // comparison tests the complete text.
            out.push_back({Tok::Op, i, j});
            i = j;
        } else {
            Tok k = c == '(' ? Tok::LParen
                    : c == ')' ? Tok::RParen
                    : c == ',' ? Tok::Comma
                    : c == ';' ? Tok::Semi
                    : c == '.' ? Tok::Dot
                               : Tok::Other;
            out.push_back({k, i, i + 1});
            i++;
        }
    }
    return out;
}

std::string_view text(std::string_view s, const Token &t) { return s.substr(t.begin, t.end - t.begin); }

// The lengths are compared first, so INSERTED does not pass for INSERT, and the kind test keeps a
// literal such as 'VALUES' from passing for the keyword.
bool word_is(std::string_view s, const Token &t, const char *w) {
    std::string_view v = text(s, t);
    return t.kind == Tok::Ident && v.size() == strlen(w) && strncasecmp(v.data(), w, v.size()) == 0;
}

bool secret_ident(std::string_view s, const Token &t) {
    // The name is passed with its length because it lies inside the statement and has no
    // terminating zero.
    return t.kind == Tok::Ident && dbsql_is_secret_name(s.data() + t.begin, static_cast<int>(t.end - t.begin));
}

// The literal's content without its quotes.
std::string_view literal_body(std::string_view s, const Token &t) {
    std::string_view v = text(s, t);
    // A closed literal loses both quotes. An unclosed one loses only the opening quote, and a lone
    // quote gives an empty body, as substr(1) is valid on one byte.
    if (v.size() >= 2 && v.back() == v.front()) return v.substr(1, v.size() - 2);
    return v.substr(1);
}

bool comparison(std::string_view s, const Token &t) {
    if (t.kind == Tok::Ident) return word_is(s, t, "LIKE");
    if (t.kind != Tok::Op) return false;
    std::string_view v = text(s, t);
    // Ordering operators such as "<" and ">=" are not in the list, so they start no masking.
    return v == "=" || v == ":=" || v == "<>" || v == "!=" || v == "<=>";
}

// secret_ runs parallel to toks_: run sets flags and write reads them. Flags may be set on Literal
// tokens only, because write takes the byte at the token's begin as the quote to print.
class Masker {
public:
    Masker(std::string_view s) : s_(s), toks_(lex(s)), secret_(toks_.size(), false) {}

    // The rules only ever set flags and never clear one, so they may overlap and their order does
    // not matter.
    void run() {
        for (size_t i = 0; i < toks_.size(); i++) {
            if (secret_ident(s_, toks_[i]) && i + 1 < toks_.size() && comparison(s_, toks_[i + 1])) {
                // In t.password = 'x' the token before the operator is already the column, so a
                // qualifier needs no care here. i + 2 may lie past the last token; the callee's
                // loop then does nothing.
                mark_expression(i + 2);
            }
            if (secret_ident(s_, toks_[i]) && i + 1 < toks_.size() && toks_[i + 1].kind == Tok::LParen) {
                mark_arguments(i + 1);
            }
            if (word_is(s_, toks_[i], "IDENTIFIED")) mark_until_comma(i + 1);
            if (toks_[i].kind == Tok::Literal && i + 2 < toks_.size() && comparison(s_, toks_[i + 1])) {
                // For 'x' = t.password the name starts at t, and the column to test is the last
                // part, password.
                size_t name = qualified_last(i + 2);
                bool call = name + 1 < toks_.size() && toks_[name + 1].kind == Tok::LParen;
                if (secret_ident(s_, toks_[name]) && !call) secret_[i] = true;
            }
            if (toks_[i].kind == Tok::Literal && i + 2 < toks_.size() && toks_[i + 1].kind == Tok::Comma &&
                toks_[i + 2].kind == Tok::Literal) {
                std::string_view body = literal_body(s_, toks_[i]);
                // In ('PASSWORD', 'x') token i is the key and i + 2 its value. The key is tested
                // as a whole identifier, so a sentence that mentions a password does not mask its
                // neighbour.
                if (dbsql_is_secret_keyword(body.data(), static_cast<int>(body.size()))) secret_[i + 2] = true;
            }
        }
        // Runs once, after the loop, since it matches values to columns by position over the whole
        // statement.
        insert_values();
    }

    void write(vbuf_t *out) const {
        size_t at = 0;
        for (size_t i = 0; i < toks_.size(); i++) {
            if (!secret_[i]) continue;
            const Token &t = toks_[i];
            // Copies the text between the last masked literal and this one unchanged, comments and
            // blanks included: pwd = 'abc' AND becomes pwd = '***' AND. The three stars do not
            // depend on the literal's length.
            vbuf_append2(out, s_.data() + at, static_cast<int>(t.begin - at));
            char q[2] = {s_[t.begin], 0};
            vbuf_append(out, q);
            vbuf_append(out, "***");
            vbuf_append(out, q);
            at = t.end;
        }
        // The rest after the last masked literal; with no flag set, at is still 0 and this is the
        // whole statement.
        vbuf_append2(out, s_.data() + at, static_cast<int>(s_.size() - at));
    }

private:
    // The index of the name token of a possibly qualified name starting at
    // i (t.c -> c).
    size_t qualified_last(size_t i) const {
        while (i + 2 < toks_.size() && toks_[i + 1].kind == Tok::Dot && toks_[i + 2].kind == Tok::Ident) i += 2;
        // The loop steps over a dot and a name at a time, so db.t.c goes from db to c in two
        // steps; an unqualified name gives i back.
        return i;
    }

    // Marks every literal of the expression starting at token j: up to a
    // comma, ";" or unmatched ")" at its own level, or a word after an
    // operand (AND, OR, WHERE, COLLATE ...).
    void mark_expression(size_t j) {
        int depth = 0;
        // True once a complete operand has been seen at the outer level. In password = 'x' AND
        // name = 'y' the literal sets it, AND then ends the walk, and 'y' stays readable.
        bool operand = false;
        for (; j < toks_.size(); j++) {
            const Token &t = toks_[j];
            switch (t.kind) {
                case Tok::LParen:
                    depth++;
                    break;
                case Tok::RParen:
                    if (depth == 0) return;
                    // The ")" that returns to the outer level completes an operand, so in
                    // CONCAT('a', 'b') WHERE the walk ends at WHERE.
                    if (--depth == 0) operand = true;
                    break;
                case Tok::Comma:
                    if (depth == 0) return;
                    break;
                case Tok::Semi:
                    return;
                case Tok::Literal:
                    secret_[j] = true;
                    operand = true;
                    break;
                case Tok::Number:
                    operand = true;
                    break;
                case Tok::Ident:
                    // A word before "(" is a function name, and its operand is complete only at
                    // the matching ")". Words inside parentheses never end the walk.
                    if (depth == 0 && !(j + 1 < toks_.size() && toks_[j + 1].kind == Tok::LParen)) {
                        if (operand) return;
                        operand = true;
                    }
                    break;
                default:
                    // Operators and dots change nothing, so both literals of 'a' + 'b' are marked.
                    break;
            }
        }
    }

    // PASSWORD('x'): every literal up to the matching ")".
    void mark_arguments(size_t open) {
        // The walk starts on the "(" itself, so depth is 1 before the first argument and literals
        // in nested calls are marked too. Without a matching ")" it runs to the last token.
        int depth = 0;
        for (size_t j = open; j < toks_.size(); j++) {
            if (toks_[j].kind == Tok::LParen) depth++;
            if (toks_[j].kind == Tok::RParen && --depth == 0) return;
            if (toks_[j].kind == Tok::Literal) secret_[j] = true;
        }
    }

    // IDENTIFIED BY 'x' (and its VIA / WITH forms): every literal up to the
    // next user's comma or the statement's end.
    void mark_until_comma(size_t j) {
        int depth = 0;
        for (; j < toks_.size(); j++) {
            const Token &t = toks_[j];
            if (t.kind == Tok::LParen) depth++;
            if (t.kind == Tok::RParen) depth--;
            // Only a comma outside parentheses ends the account: in IDENTIFIED BY 'x', 'bob' the
            // name 'bob' is not marked. "<= 0" keeps that working after an unmatched ")" has taken
            // depth below zero.
            if ((t.kind == Tok::Comma && depth <= 0) || t.kind == Tok::Semi) return;
            if (t.kind == Tok::Literal) secret_[j] = true;
        }
    }

    // INSERT / REPLACE ... (columns) VALUES (...), (...): the values in the
    // places of secret columns.
    void insert_values() {
        if (toks_.empty() || !(word_is(s_, toks_[0], "INSERT") || word_is(s_, toks_[0], "REPLACE"))) return;
        size_t i = 1;
        for (; i < toks_.size(); i++) {
            const Token &t = toks_[i];
            if (t.kind == Tok::LParen) break;
            // One of these words before any "(" means there is no column list to match. The SET
            // form needs none, as run handles its column = value pairs.
            if (t.kind == Tok::Semi || word_is(s_, t, "VALUES") || word_is(s_, t, "VALUE") ||
                word_is(s_, t, "SELECT") || word_is(s_, t, "SET"))
                return;
        }
        // One flag per column in list order: (id, pwd) gives false, true.
        std::vector<bool> cols;
        bool cur = false;
        int depth = 0;
        for (i++; i < toks_.size(); i++) {
            const Token &t = toks_[i];
            if (t.kind == Tok::LParen) depth++;
            if (t.kind == Tok::RParen && depth-- == 0) break;
            if (t.kind == Tok::Comma && depth == 0) {
                cols.push_back(cur);
                cur = false;
            }
            // The last name before a comma wins, so t.pwd is judged by pwd.
            if (t.kind == Tok::Ident && depth == 0) cur = secret_ident(s_, t);
        }
        // No comma follows the last column, so its flag is added here.
        cols.push_back(cur);
        for (i++; i < toks_.size(); i++) {
            if (word_is(s_, toks_[i], "VALUES") || word_is(s_, toks_[i], "VALUE")) break;
            if (toks_[i].kind == Tok::Semi) return;
        }
        depth = 0;
        size_t col = 0;
        for (i++; i < toks_.size(); i++) {
            const Token &t = toks_[i];
            // A word between rows, such as ON in ON DUPLICATE KEY UPDATE, ends the list of rows.
            if (t.kind == Tok::Semi || (depth == 0 && t.kind == Tok::Ident)) return;
            // A "(" at the outer level opens a new row and restarts the column count. With (id,
            // pwd), the rows (1, 'a'), (2, 'b') reach 'a' and 'b' both at col 1.
            if (t.kind == Tok::LParen && depth++ == 0) col = 0;
            if (t.kind == Tok::RParen) depth--;
            // Commas inside a nested call lie deeper than 1, so a call's arguments count as one
            // column. A row longer than the column list is caught by the size test below.
            if (t.kind == Tok::Comma && depth == 1) col++;
            if (t.kind == Tok::Literal && depth >= 1 && col < cols.size() && cols[col]) secret_[i] = true;
        }
    }

    std::string_view s_;
    std::vector<Token> toks_;
    std::vector<bool> secret_;
};

}  // namespace

extern "C" {

int dbsql_is_secret_name(const char *name, int len) {
    if (name == nullptr) return 0;
    size_t n = len < 0 ? strlen(name) : static_cast<size_t>(len);
    if (config_reader_is_secret_key(name, static_cast<int>(n))) return 1;
    // Written as i + 3 <= n because n is unsigned: n - 3 would wrap for names shorter than three
    // bytes and the loop would read past the end.
    for (size_t i = 0; i + 3 <= n; i++)
        if (strncasecmp(name + i, "PWD", 3) == 0) return 1;
    return 0;
}

int dbsql_is_secret_keyword(const char *text, int len) {
    if (text == nullptr) return 0;
    size_t n = len < 0 ? strlen(text) : static_cast<size_t>(len);
    // An empty text would pass the loop below without a single test.
    if (n == 0) return 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Stricter than is_word_byte: "$" and non-ASCII bytes are refused, and one blank or
        // punctuation mark makes the text a value rather than a key.
        if (!(is_word_byte(c) && c < 0x80 && c != '$')) return 0;
    }
    return dbsql_is_secret_name(text, static_cast<int>(n));
}

int dbsql_append_masked(vbuf_t *out, const char *sql, int len) {
    if (out == nullptr) return 0;
    if (sql == nullptr) return vbuf_length(out);
    std::string_view s(sql, len < 0 ? strlen(sql) : static_cast<size_t>(len));
    // The masker only views sql, so the caller's text must stay unchanged until write has
    // finished.
    Masker m(s);
    m.run();
    m.write(out);
    return vbuf_length(out);
}

int dbsql_is_repeatable(const char *sql, int len) {
    if (sql == nullptr) return 0;
    std::string_view s(sql, len < 0 ? strlen(sql) : static_cast<size_t>(len));
    std::vector<Token> toks = lex(s);
    size_t i = 0;
    while (i < toks.size() && toks[i].kind == Tok::LParen) i++;
    // Empty text, or text of nothing but comments and "(", has no first word to judge.
    if (i == toks.size()) return 0;
    bool reader = false;
    for (const char *w : {"SELECT", "SHOW", "DESCRIBE", "DESC", "EXPLAIN", "SET", "USE"})
        if (word_is(s, toks[i], w)) reader = true;
    if (!reader) return 0;
    // INTO is looked for at any depth, but only as a word: a literal containing it is one Literal
    // token and does not count.
    for (const Token &t : toks)
        if (word_is(s, t, "INTO")) return 0;
    return 1;
}

}  // extern "C"
