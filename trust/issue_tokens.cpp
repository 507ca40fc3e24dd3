// JSON of the token issuance exchange. The answer is read through SAX events so that a repeated
// "blind_signatures" key is noticed (a DOM keeps only one) and skipped values are never stored.
#include "trust/issue_tokens.h"

#include <nlohmann/json.hpp>

namespace veskar {
namespace {

constexpr std::string_view kBlindSignatures = "blind_signatures";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";  // the JSON library would skip it

// The parser calls these methods in document order, and a false return stops it. For
// {"blind_signatures":["x"]} the object raises depth_ to 1, the key sets member_is_target_, the
// array sets in_target_ and raises depth_ to 2, and the string is then stored.
class ResponseReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return fail("unexpected binary value"); }

  bool string(string_t& value) override {
    // Nested containers in the target array are refused, so its strings arrive at depth 2. Strings
    // elsewhere go through scalar(), which skips them or refuses them.
    if (in_target_ && depth_ == 2) {
      out.blind_signatures.push_back(std::move(value));
      return true;
    }
    return scalar();
  }

  bool start_object(std::size_t) override {
    if (depth_ == 0 && started_) return fail("unexpected value");
    if (in_target_ && depth_ == 2) return fail("blind signature is not a string");
    if (depth_ == 1 && member_is_target_) return fail("blind_signatures is not an array");
    started_ = true;
    ++depth_;
    return true;
  }
  bool key(string_t& key) override {
    // Only keys of the outer object count: in {"extra":{"blind_signatures":1}} the inner key
    // arrives at depth 2 and is skipped.
    if (depth_ == 1) {
      member_is_target_ = key == kBlindSignatures;
      if (member_is_target_) {
        if (seen_) return fail("duplicate key blind_signatures");
        seen_ = true;
      }
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return fail("expected an object");
    if (in_target_ && depth_ == 2) return fail("blind signature is not a string");
    if (depth_ == 1 && member_is_target_) in_target_ = true;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    // member_is_target_ may stay set here, because another value at depth 1 can only come after a
    // new key() call.
    if (in_target_ && depth_ == 1) in_target_ = false;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fail(e.what());
  }

  IssueTokensResponse out;
  std::string why;
  bool seen() const { return seen_; }

 private:
  bool scalar() {
    if (depth_ == 0) return fail("expected an object");
    if (in_target_ && depth_ == 2) return fail("blind signature is not a string");
    if (depth_ == 1 && member_is_target_) return fail("blind_signatures is not an array");
    return true;
  }
  bool fail(std::string reason) {
    // The first reason is kept, so a later failure cannot overwrite it.
    if (why.empty()) why = std::move(reason);
    return false;
  }

  // Number of open containers: 0 outside the document, 1 in the outer object, 2 in an array or
  // object directly below it.
  int depth_ = 0;
  bool started_ = false;
  bool member_is_target_ = false;
  bool in_target_ = false;
  bool seen_ = false;
};

}  // namespace

std::optional<std::string> write_issue_tokens_request(const IssueTokensRequest& request) {
  // The ordered variant writes keys in insertion order; the plain json type would sort them by
  // name.
  nlohmann::ordered_json json;
  json["class"] = std::string(to_string(request.class_));
  json["key_id"] = request.key_id;
  json["blinded_messages"] = request.blinded_messages;
  try {
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // invalid UTF-8
  }
}

Result<IssueTokensResponse, RecordError> read_issue_tokens_response(std::string_view json) {
  if (json.starts_with(kUtf8Bom)) return err(RecordError{"byte order mark"});
  ResponseReader reader;
  bool ok = false;
  try {
    // The last argument makes the parser demand the end of input, so an x after the closing brace
    // is an error.
    ok = nlohmann::json::sax_parse(json, &reader, nlohmann::json::input_format_t::json, true);
  } catch (const nlohmann::json::exception& e) {
    ok = false;
    if (reader.why.empty()) reader.why = e.what();
  }
  if (!ok) return err(RecordError{reader.why.empty() ? "invalid json" : reader.why});
  // Tests the key, not the list: {"blind_signatures":[]} is accepted with no signatures.
  if (!reader.seen()) return err(RecordError{"missing key blind_signatures"});
  return std::move(reader.out);
}

}  // namespace veskar
