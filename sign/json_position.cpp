#include "sign/json_position.hpp"

#include <iterator>
#include <nlohmann/json.hpp>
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

// A byte that may belong to a literal or a number.
bool isTokenByte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
           c == '-' || c == '.';
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Follows the parse and notes the first fault and each top-level value's
// text. `taken` is how many bytes the parser has read when an event fires:
// just past the token it reports, plus one byte of look-ahead after a number.
class Follower : public nlohmann::json_sax<Json> {
public:
    Follower(std::string_view text, const std::size_t& taken) : text_(text), taken_(taken) {}

    std::optional<JsonFault> fault;
    std::vector<std::pair<std::string, std::string>> values;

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

    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& error) override {
        const std::string problem = problemOf(error);
        // The byte the parser stopped at; for a bad literal or number, where
        // that token begins.
        std::size_t offset = taken_ > 0 ? taken_ - 1 : 0;
        const std::string found = problem.substr(0, problem.find("; expected"));
        if (found.ends_with("unexpected end of input")) {
            offset = text_.size();
        } else if (found.find("parsing object separator") != npos) {
            // What stands where the colon belongs begins after the key.
            offset = keyEnd_;
            while (offset < text_.size() && isSpace(text_[offset])) ++offset;
        } else if (found.ends_with("invalid literal") || found.find("invalid number") != npos ||
                   found.ends_with("number literal")) {
            while (offset > 0 && isTokenByte(text_[offset - 1])) --offset;
        }
        fault = JsonFault{std::min(offset, text_.size()), innermostKey(), problem};
        return false;
    }

private:
    bool scalar() { return value(taken_); }
    bool number() {
        // The number's own characters, without the byte of look-ahead.
        std::size_t end = valueStart();
        while (end < text_.size() &&
               std::string_view("0123456789+-.eE").find(text_[end]) != std::string_view::npos) {
            ++end;
        }
        return value(end);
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
        lastEnd_ = taken_;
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
            values.emplace_back(*keys_.back(), std::string(text_.substr(start, end - start)));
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
    std::vector<std::pair<std::string, std::string>> values;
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
    auto followed = follow(payload);
    if (followed.fault) return {};
    return followed.values;
}

}  // namespace sign
