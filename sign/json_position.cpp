#include "sign/json_position.hpp"

#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "cli/failure.hpp"

namespace sign {
namespace {

using Json = nlohmann::json;

// A forward iterator over the payload that records how many bytes the
// parser has taken, so a SAX event knows where in the text it stands.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* at, const char* start, std::size_t* taken)
        : at_(at), start_(start), taken_(taken) {}
    reference operator*() const { return *at_; }
    CountingIterator& operator++() {
        ++at_;
        *taken_ = static_cast<std::size_t>(at_ - start_);
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
    bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

private:
    const char* at_;
    const char* start_;
    std::size_t* taken_;
};

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Follows the parse and notes the first fault and each top-level value's
// text. `taken` is how many bytes the parser has read when an event fires:
// just past the token it reports, plus one byte of look-ahead after a number.
class Follower : public nlohmann::json_sax<Json> {
public:
    Follower(std::string_view text, const std::size_t& taken) : text_(text), taken_(taken) {}

    struct Value {
        std::string key;
        std::size_t start = 0, end = 0;
    };
    std::optional<JsonFault> fault;
    std::vector<Value> values;

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return number(); }
    bool number_unsigned(number_unsigned_t) override { return number(); }
    bool number_float(number_float_t, const string_t&) override { return number(); }
    bool string(string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool start_object(std::size_t) override { return open(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        if (keys_.empty()) return true;
        keys_.back() = name;
        keyEnd_ = taken_;
        if (keys_.size() == 1 && !topKeys_.insert(name).second) {
            const std::size_t quote = text_.find('"', lastEnd_);
            fault = JsonFault{quote == std::string_view::npos ? lastEnd_ : quote, name,
                              "the key is given a second time"};
            return false;
        }
        lastEnd_ = taken_;
        return true;
    }

    static constexpr auto npos = std::string::npos;

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& error) override {
        const std::string problem = problemOf(error);
        const std::string found = problem.substr(0, problem.find("; expected"));
        fault = JsonFault{std::min(faultOffset(found, position), text_.size()), innermostKey(),
                          problem};
        return false;
    }

private:
    // Python's json names the byte where the text stops being JSON: the
    // token it cannot take, or inside a string the character at fault.
    // `position` is nlohmann's count of the bytes it read, the failing one
    // included (the end of input counts as one more).
    std::size_t faultOffset(const std::string& found, std::size_t position) const {
        const std::size_t last = position > 0 ? position - 1 : 0;
        const std::size_t token = failingTokenStart(position);
        if (found.ends_with("unexpected end of input")) return text_.size();
        if (found.find("must be followed by 4 hex digits") != npos) {
            // At the 'u' of the escape, as Python counts it.
            return text_.rfind('\\', std::min(last, text_.size() - 1)) + 1;
        }
        if (found.find("invalid string") != npos) {
            if (last >= text_.size() || found.ends_with("missing closing quote")) return token;
            if (found.ends_with("after backslash")) return last - 1;
            if (found.find("surrogate") != npos) return text_.rfind('\\', last);
            return last;  // a control character or a byte that is not UTF-8
        }
        // A number stops being one where JSON's number grammar stops; what
        // follows is then a missing delimiter.
        if (found.find("invalid number") != npos) return token + numberLength(token);
        return token;
    }
    // The tokens that produce no event (',' and ':') lie between the last
    // event and the failing token; the parser read past those it took.
    std::size_t failingTokenStart(std::size_t position) const {
        const std::size_t first = skipSpaces(lastEnd_);
        const std::size_t next = tokenAfterLastEvent();
        return next < position ? next : first;
    }
    // Where the token after the last event begins, past a ',' or ':'.
    std::size_t tokenAfterLastEvent() const {
        const std::size_t first = skipSpaces(lastEnd_);
        if (first < text_.size() && (text_[first] == ',' || text_[first] == ':')) {
            return skipSpaces(first + 1);
        }
        return first;
    }
    std::size_t skipSpaces(std::size_t at) const {
        while (at < text_.size() && isSpace(text_[at])) ++at;
        return at;
    }
    // The length of the JSON number that begins at `start` (0 when none).
    std::size_t numberLength(std::size_t start) const {
        static const std::regex number(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?)");
        std::match_results<std::string_view::const_iterator> match;
        if (!std::regex_search(text_.begin() + static_cast<std::ptrdiff_t>(start), text_.end(),
                               match, number, std::regex_constants::match_continuous)) {
            return 0;
        }
        return static_cast<std::size_t>(match.length(0));
    }
    bool scalar() { return value(taken_); }
    // The number's own characters, without the parser's byte of look-ahead.
    bool number() {
        const std::size_t start = tokenAfterLastEvent();
        return value(start + numberLength(start));
    }
    bool open() {
        if (keys_.empty() && depth_ == 0 && !top()) return false;
        if (depth_ == 1) containerStart_ = valueStart();
        ++depth_;
        keys_.emplace_back();
        lastEnd_ = taken_;
        return true;
    }
    bool close() {
        --depth_;
        keys_.pop_back();
        if (depth_ == 1) record(containerStart_, taken_);
        if (!keys_.empty()) keys_.back().reset();
        lastEnd_ = taken_;
        return true;
    }
    bool value(std::size_t end) {
        if (depth_ == 0) return top();
        if (depth_ == 1) record(valueStart(), end);
        keys_.back().reset();
        lastEnd_ = end;
        return true;
    }
    // The first value must open the object.
    bool top() {
        if (depth_ == 0 && keys_.empty() && !opened_) {
            opened_ = true;
            std::size_t start = 0;
            while (start < text_.size() && isSpace(text_[start])) ++start;
            if (start < text_.size() && text_[start] == '{') return true;
            fault = JsonFault{start, std::nullopt, "the top level is not an object"};
        }
        return false;
    }
    // Where the value of the last key begins: after its colon and spaces.
    std::size_t valueStart() const {
        std::size_t at = keyEnd_;
        while (at < text_.size() && (isSpace(text_[at]) || text_[at] == ':')) ++at;
        return at;
    }
    void record(std::size_t start, std::size_t end) {
        if (keys_.size() == 1 && keys_.back() && end >= start) {
            values.push_back({*keys_.back(), start, end});
        }
    }
    std::optional<std::string> innermostKey() const {
        for (auto key = keys_.rbegin(); key != keys_.rend(); ++key) {
            if (*key) return *key;
        }
        return std::nullopt;
    }
    static std::string problemOf(const nlohmann::detail::exception& error) {
        // nlohmann's words after its "[json.exception...] " and position
        // prefix, which the byte offset replaces, without the text it last
        // read (not always the token at fault).
        std::string what = error.what();
        const auto colon = what.find(": ");
        if (colon != std::string::npos) what = what.substr(colon + 2);
        const auto lastRead = what.find("; last read: ");
        if (lastRead != std::string::npos) {
            const auto expected = what.find("; expected", lastRead);
            what = what.substr(0, lastRead) +
                   (expected == std::string::npos ? "" : what.substr(expected));
        }
        return what;
    }

    std::string_view text_;
    const std::size_t& taken_;
    std::vector<std::optional<std::string>> keys_;  // per open container
    std::set<std::string> topKeys_;
    std::size_t depth_ = 0, keyEnd_ = 0, lastEnd_ = 0, containerStart_ = 0;
    bool opened_ = false;
};

struct Followed {
    std::optional<JsonFault> fault;
    std::vector<Follower::Value> values;
};

Followed follow(std::string_view payload) {
    std::size_t taken = 0;
    Follower follower(payload, taken);
    const CountingIterator first(payload.data(), payload.data(), &taken);
    const CountingIterator last(payload.data() + payload.size(), payload.data(), &taken);
    Json::sax_parse(first, last, &follower, nlohmann::detail::input_format_t::json, true, false);
    return {follower.fault, follower.values};
}

}  // namespace

std::optional<JsonFault> findJsonFault(std::string_view payload) {
    if (payload.starts_with("\xEF\xBB\xBF")) {
        return JsonFault{0, std::nullopt, "a byte-order mark; the payload is plain UTF-8"};
    }
    if (const auto nul = payload.find('\0'); nul != std::string_view::npos) {
        return JsonFault{nul, std::nullopt, "a NUL byte, which JSON allows nowhere"};
    }
    return follow(payload).fault;
}

std::string describe(const JsonFault& fault) {
    std::string text = "at byte " + std::to_string(fault.offset);
    if (fault.key) text += " (key " + cli::quote(*fault.key) + ")";
    return text + ": " + fault.problem;
}

std::vector<std::pair<std::string, std::string>> writtenValues(std::string_view payload) {
    const auto followed = follow(payload);
    std::vector<std::pair<std::string, std::string>> values;
    if (followed.fault) return values;
    for (const auto& value : followed.values) {
        values.emplace_back(value.key,
                            std::string(payload.substr(value.start, value.end - value.start)));
    }
    return values;
}

std::optional<WrittenSpan> writtenSpan(std::string_view payload, std::string_view key) {
    if (findJsonFault(payload)) return std::nullopt;
    for (const auto& value : follow(payload).values) {
        if (value.key == key) return WrittenSpan{value.start, value.end - value.start};
    }
    return std::nullopt;
}

}  // namespace sign
