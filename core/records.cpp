// Strict readers for the service records, driven by nlohmann-json's SAX events so that duplicate
// keys are seen (its DOM keeps them silently) and skipped values are never stored.
#include "core/records.h"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <memory>

namespace veskar {

namespace {

// The position of each name must equal the numeric value of its enumerator, because enum_from
// casts the index to the enum and to_string indexes with the enum value. "masque_h3" sits at index
// 2, which is TransportKind::masque_h3. A new enumerator needs its name at the same position, and
// the array size is repeated in the EnumNode arguments further down.
constexpr std::array<std::string_view, 4> kTransportKindNames = {"wg", "wg_obfs", "masque_h3",
                                                                 "masque_h2"};
constexpr std::array<std::string_view, 2> kHostingNames = {"dedicated_ram_only", "cloud_vm"};
constexpr std::array<std::string_view, 2> kTokenClassNames = {"standard", "dedicated_ip"};

template <class E, std::size_t N>
std::optional<E> enum_from(const std::array<std::string_view, N>& names, std::string_view name) {
  // The match is exact and case-sensitive, so "WG" yields nullopt.
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// ---- value readers -------------------------------------------------------------------------
//
// A Node receives the SAX events of one JSON value. Containers hand out the node that reads each
// member or element; the handler below keeps the stack. Every event a node does not expect fails
// the read, so a node only overrides what its JSON form allows.
class Node {
 public:
  virtual ~Node() = default;
  virtual bool on_null() { return false; }
  virtual bool on_bool(bool) { return false; }
  virtual bool on_unsigned(std::uint64_t) { return false; }
  virtual bool on_string(std::string&) { return false; }
  // A node that accepts the start of an object or array must also override the matching end,
  // because both defaults refuse.
  virtual bool on_start_object() { return false; }
  // The node for the value of `key`; nullptr fails the read.
  virtual Node* on_key(std::string_view) { return nullptr; }
  virtual bool on_end_object() { return false; }
  virtual bool on_start_array() { return false; }
  // The node for the next element; nullptr fails the read.
  virtual Node* on_element() { return nullptr; }
  virtual bool on_end_array() { return false; }
  // A member or element value handed out by this node has been read completely.
  virtual bool on_child_done() { return true; }
  // Why the last refusal happened, when the node knows better than "unexpected value".
  std::string why;
};

// Accepts any well-formed value and keeps nothing.
class SkipNode final : public Node {
 public:
  bool on_null() override { return true; }
  bool on_bool(bool) override { return true; }
  bool on_unsigned(std::uint64_t) override { return true; }
  bool on_string(std::string&) override { return true; }
  bool on_start_object() override { return true; }
  // Returning itself makes the node read nested values of any depth: the handler pushes one frame
  // per level, all pointing to this object.
  Node* on_key(std::string_view) override { return this; }
  bool on_end_object() override { return true; }
  bool on_start_array() override { return true; }
  Node* on_element() override { return this; }
  bool on_end_array() override { return true; }
  // Negative and fractional numbers reach the handler as "other number"; it lets them through
  // only for this node.
};
// One instance serves all nested levels and all reads, which works because it holds no state of
// its own. The handler also compares node pointers with its address to recognise skipped values,
// so a second SkipNode would refuse negative and fractional numbers.
SkipNode skip_node;

class StringNode final : public Node {
 public:
  explicit StringNode(std::string* out) : out_(out) {}
  // The parser hands over its own string buffer and allows it to be moved from, so no copy is
  // made. Null is not overridden and therefore fails a plain string field.
  bool on_string(std::string& s) override {
    *out_ = std::move(s);
    return true;
  }

 private:
  std::string* out_;
};

class OptionalStringNode final : public Node {
 public:
  explicit OptionalStringNode(std::optional<std::string>* out) : out_(out) {}
  // An explicit null leaves the same result as an absent field: no value.
  bool on_null() override {
    out_->reset();
    return true;
  }
  bool on_string(std::string& s) override {
    *out_ = std::move(s);
    return true;
  }

 private:
  std::optional<std::string>* out_;
};

// Non-negative integers within the width of T; fractions, exponents and signs never get here.
template <class T>
class UintNode final : public Node {
 public:
  explicit UintNode(T* out) : out_(out) {}
  bool on_unsigned(std::uint64_t v) override {
    // For a 16-bit field 65535 passes and 65536 is refused before the cast could wrap it to 0.
    // With a 64-bit T the test is never true; larger integers reach the handler as number_float
    // instead.
    if (v > std::numeric_limits<T>::max()) {
      why = "integer out of range";
      return false;
    }
    *out_ = static_cast<T>(v);
    return true;
  }

 private:
  T* out_;
};

template <class T>
class OptionalUintNode final : public Node {
 public:
  explicit OptionalUintNode(std::optional<T>* out) : out_(out) {}
  bool on_null() override {
    out_->reset();
    return true;
  }
  bool on_unsigned(std::uint64_t v) override {
    if (v > std::numeric_limits<T>::max()) {
      why = "integer out of range";
      return false;
    }
    *out_ = static_cast<T>(v);
    return true;
  }

 private:
  std::optional<T>* out_;
};

// Reads the value half of the object form of an enumeration, where anything but null is refused.
class NullOnlyNode final : public Node {
 public:
  bool on_null() override { return true; }
};

// An enumeration: its case name as a string, or {"<case name>": null}.
template <class E, std::size_t N>
class EnumNode final : public Node {
 public:
  EnumNode(E* out, const std::array<std::string_view, N>& names) : out_(out), names_(names) {}
  bool on_string(std::string& s) override { return set(s); }
  bool on_start_object() override {
    // The node is reused for each record of a list, so the count has to start again with each
    // object.
    keys_ = 0;
    return true;
  }
  Node* on_key(std::string_view key) override {
    // The key already carries the variant, so it is stored here, before its null value has been
    // read. For {"masque_h3":0} the target is set first and then the 0 is refused, which is
    // harmless because a failed read returns no record. A second key stops at the count and never
    // reaches set().
    if (++keys_ > 1 || !set(key)) return nullptr;
    return &null_;
  }
  // Refuses the empty object, which names no variant.
  bool on_end_object() override { return keys_ == 1; }

 private:
  bool set(std::string_view name) {
    auto value = enum_from<E>(names_, name);
    if (!value) {
      why = "unknown variant";
      return false;
    }
    *out_ = *value;
    return true;
  }
  E* out_;
  const std::array<std::string_view, N>& names_;
  NullOnlyNode null_;
  int keys_ = 0;
};

// An array of IP address strings; one bad element fails the whole read.
class AddrsNode final : public Node {
 public:
  // There is no on_null override, so "addrs":null fails the read although the field may be left
  // out, in which case the list stays empty.
  explicit AddrsNode(std::vector<IpAddress>* out) : out_(out) {}
  bool on_start_array() override {
    out_->clear();
    return true;
  }
  Node* on_element() override { return &element_; }
  bool on_end_array() override { return true; }

 private:
  class Element final : public Node {
   public:
    explicit Element(std::vector<IpAddress>* out) : out_(out) {}
    bool on_string(std::string& s) override {
      auto ip = IpAddress::parse(s);
      if (!ip) {
        why = "invalid IP address";
        return false;
      }
      out_->push_back(*ip);
      return true;
    }

   private:
    std::vector<IpAddress>* out_;
  };
  std::vector<IpAddress>* out_;
  // Must stay declared after out_, because members are initialised in declaration order and this
  // one copies that pointer.
  Element element_{out_};
};

// A record: an object keyed by field name, or an array of the field values in declaration order.
// Subclasses bind their field nodes to `value` and list them in declaration order.
template <class T>
class RecordNode : public Node {
 public:
  struct Field {
    std::string_view name;
    bool required;
    Node* node;
  };

  // Lives in the base class, so it is constructed before the field nodes of a subclass take the
  // addresses of its members. Those pointers refer to this very object, so a reader must not be
  // copied or moved while in use.
  T value;

  bool on_start_object() override {
    begin();
    return true;
  }
  Node* on_key(std::string_view key) override {
    auto fields = field_list();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != key) continue;
      // Only known fields are tracked. A repeated unknown key falls through to skip_node twice and
      // passes.
      if (seen_[i]) {
        why = "duplicate field `" + std::string(key) + "`";
        return nullptr;
      }
      seen_[i] = true;
      return fields[i].node;
    }
    return &skip_node;
  }
  bool on_end_object() override { return complete(); }
  bool on_start_array() override {
    begin();
    return true;
  }
  Node* on_element() override {
    auto fields = field_list();
    // Position decides the field in array form: for an endpoint, ["wg","h",1] fills transport,
    // host and port and leaves the optional fields unseen. A seventh element of a six-field record
    // is refused here.
    if (next_ >= fields.size()) {
      why = "too many elements";
      return nullptr;
    }
    // Marked before the value is read; this is enough because a refused value ends the whole
    // parse.
    seen_[next_] = true;
    return fields[next_++].node;
  }
  bool on_end_array() override { return complete(); }

 protected:
  virtual std::span<const Field> field_list() const = 0;

 private:
  void begin() {
    // Assigns in place instead of replacing the object, so the field nodes keep pointing to valid
    // members. A list reader depends on this reset: its previous value has been moved out, and
    // optional fields or seen flags would otherwise leak into the next element.
    value = T{};
    seen_.fill(false);
    next_ = 0;
  }
  bool complete() {
    auto fields = field_list();
    // Serves both forms, so an object lacking a key and an array that is too short give the same
    // error. The first missing field in declaration order is the one named; a top-level [] read as
    // a directory reports `schema_version`.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen_[i]) {
        why = "missing field `" + std::string(fields[i].name) + "`";
        return false;
      }
    }
    return true;
  }
  // One flag per entry of field_list(), which limits a record to eight fields. The longest list
  // here has six; a record with more than eight needs a larger array.
  std::array<bool, 8> seen_{};
  std::size_t next_ = 0;
};

// An array of records; each element is moved out as soon as it is complete.
template <class RecordReader, class T>
class ListNode final : public Node {
 public:
  explicit ListNode(std::vector<T>* out) : out_(out) {}
  bool on_start_array() override {
    out_->clear();
    return true;
  }
  Node* on_element() override { return &reader_; }
  // Runs after the element's own end event has passed complete(), so only finished records enter
  // the list. The reader is left with a moved-from value until its next start event resets it.
  bool on_child_done() override {
    out_->push_back(std::move(reader_.value));
    return true;
  }
  bool on_end_array() override { return true; }

 private:
  std::vector<T>* out_;
  RecordReader reader_;
};

class EndpointReader final : public RecordNode<Endpoint> {
 protected:
  std::span<const Field> field_list() const override { return fields_; }

 private:
  EnumNode<TransportKind, 4> transport_{&value.transport, kTransportKindNames};
  StringNode host_{&value.host};
  UintNode<std::uint16_t> port_{&value.port};
  OptionalUintNode<std::uint16_t> port_range_end_{&value.port_range_end};
  OptionalStringNode wg_public_key_{&value.wg_public_key};
  AddrsNode addrs_{&value.addrs};
  // The order here is the meaning of the array form, so reordering or inserting entries changes
  // how positional input is read. The optional fields come last, which lets a short array omit
  // them.
  const std::array<Field, 6> fields_ = {{
      {"transport", true, &transport_},
      {"host", true, &host_},
      {"port", true, &port_},
      {"port_range_end", false, &port_range_end_},
      {"wg_public_key", false, &wg_public_key_},
      {"addrs", false, &addrs_},
  }};
};

class RelayReader final : public RecordNode<Relay> {
 protected:
  std::span<const Field> field_list() const override { return fields_; }

 private:
  StringNode id_{&value.id};
  StringNode country_{&value.country};
  StringNode city_{&value.city};
  EnumNode<Hosting, 2> hosting_{&value.hosting, kHostingNames};
  // Lists nest by value: this node owns an EndpointReader, and its output is the endpoints vector
  // of the relay being read. When the relay is complete, the list above moves it out together with
  // those endpoints.
  ListNode<EndpointReader, Endpoint> endpoints_{&value.endpoints};
  UintNode<std::uint32_t> weight_{&value.weight};
  const std::array<Field, 6> fields_ = {{
      {"id", true, &id_},
      {"country", true, &country_},
      {"city", true, &city_},
      {"hosting", true, &hosting_},
      {"endpoints", true, &endpoints_},
      {"weight", true, &weight_},
  }};
};

class IssuerKeyReader final : public RecordNode<IssuerKey> {
 protected:
  std::span<const Field> field_list() const override { return fields_; }

 private:
  StringNode key_id_{&value.key_id};
  StringNode public_key_{&value.public_key};
  UintNode<std::uint64_t> not_after_{&value.not_after};
  EnumNode<TokenClass, 2> class_{&value.class_, kTokenClassNames};
  const std::array<Field, 4> fields_ = {{
      {"key_id", true, &key_id_},
      {"public_key", true, &public_key_},
      {"not_after", true, &not_after_},
      {"class", true, &class_},
  }};
};

class DirectoryReader final : public RecordNode<Directory> {
 protected:
  std::span<const Field> field_list() const override { return fields_; }

 private:
  UintNode<std::uint32_t> schema_version_{&value.schema_version};
  UintNode<std::uint64_t> serial_{&value.serial};
  UintNode<std::uint64_t> expires_at_{&value.expires_at};
  ListNode<RelayReader, Relay> relays_{&value.relays};
  ListNode<IssuerKeyReader, IssuerKey> issuer_keys_{&value.issuer_keys};
  const std::array<Field, 5> fields_ = {{
      {"schema_version", true, &schema_version_},
      {"serial", true, &serial_},
      {"expires_at", true, &expires_at_},
      {"relays", true, &relays_},
      {"issuer_keys", true, &issuer_keys_},
  }};
};

class SignedReader final : public RecordNode<Signed> {
 protected:
  std::span<const Field> field_list() const override { return fields_; }

 private:
  StringNode key_id_{&value.key_id};
  StringNode payload_{&value.payload};
  StringNode signature_{&value.signature};
  StringNode domain_{&value.domain};
  const std::array<Field, 4> fields_ = {{
      {"key_id", true, &key_id_},
      {"payload", true, &payload_},
      {"signature", true, &signature_},
      {"domain", true, &domain_},
  }};
};

// The token's JSON form is object-only; its class accepts only the plain string.
class AccessTokenReader final : public RecordNode<AccessToken> {
 public:
  // Turns off the array form inherited from RecordNode.
  bool on_start_array() override {
    why = "expected an object";
    return false;
  }

 protected:
  std::span<const Field> field_list() const override { return fields_; }

 private:
  // Unlike EnumNode this does not override on_start_object, so {"standard":null} is refused.
  class ClassNode final : public Node {
   public:
    explicit ClassNode(TokenClass* out) : out_(out) {}
    bool on_string(std::string& s) override {
      auto c = token_class_from_string(s);
      if (!c) return false;
      *out_ = *c;
      return true;
    }

   private:
    TokenClass* out_;
  };
  ClassNode class_{&value.class_};
  StringNode key_id_{&value.key_id};
  StringNode nonce_{&value.nonce};
  StringNode msg_randomizer_{&value.msg_randomizer};
  StringNode signature_{&value.signature};
  const std::array<Field, 5> fields_ = {{
      {"class", true, &class_},
      {"key_id", true, &key_id_},
      {"nonce", true, &nonce_},
      {"msg_randomizer", true, &msg_randomizer_},
      {"signature", true, &signature_},
  }};
};

// ---- SAX handler ---------------------------------------------------------------------------

class Handler {
 public:
  using json = nlohmann::json;

  // The root node is borrowed and must outlive the handler.
  explicit Handler(Node* root) : root_(root) {}

  bool null() {
    return scalar([](Node* n) { return n->on_null(); });
  }
  bool boolean(bool b) {
    return scalar([b](Node* n) { return n->on_bool(b); });
  }
  // A minus sign selects this event, so -0 is refused as well, although its value is zero.
  bool number_integer(json::number_integer_t) {
    // Only negative numbers arrive here.
    return scalar([this](Node* n) { return n == &skip_node || refuse(n, "negative integer"); });
  }
  bool number_unsigned(json::number_unsigned_t v) {
    return scalar([v](Node* n) { return n->on_unsigned(v); });
  }
  bool number_float(json::number_float_t, const std::string&) {
    // Fractions, exponents and integers beyond 64 bits.
    return scalar([this](Node* n) { return n == &skip_node || refuse(n, "expected an integer"); });
  }
  bool string(std::string& s) {
    return scalar([&s](Node* n) { return n->on_string(s); });
  }
  bool binary(json::binary_t&) { return fail("unexpected binary value"); }
  bool start_object(std::size_t) {
    // On nullptr the reason has normally been recorded by next_value() itself, so the callers just
    // return false, which makes the parser stop.
    Node* n = next_value();
    if (n == nullptr) return false;
    if (!n->on_start_object()) return refuse(n, "unexpected object");
    // Pushed only once the node has accepted the start. The object does not count as a finished
    // value yet; value_done() for it waits until end_object().
    stack_.push_back({n, nullptr, true});
    return true;
  }
  bool key(std::string& k) {
    Frame& f = stack_.back();
    // The node chosen by the key is parked in the frame until the value's first event arrives and
    // next_value() collects it.
    f.pending = f.node->on_key(k);
    if (f.pending == nullptr) return refuse(f.node, "unexpected key `" + k + "`");
    return true;
  }
  bool end_object() {
    Node* n = stack_.back().node;
    // The frame goes first, so that value_done() finds the parent on top of the stack. The node's
    // own end check comes before that, because a list parent moves the record out as soon as it is
    // told the child is done.
    stack_.pop_back();
    if (!n->on_end_object()) return refuse(n, "incomplete object");
    return value_done();
  }
  bool start_array(std::size_t) {
    Node* n = next_value();
    if (n == nullptr) return false;
    if (!n->on_start_array()) return refuse(n, "unexpected array");
    stack_.push_back({n, nullptr, false});
    return true;
  }
  bool end_array() {
    Node* n = stack_.back().node;
    stack_.pop_back();
    if (!n->on_end_array()) return refuse(n, "incomplete array");
    return value_done();
  }
  // Receives what the parser itself rejects, such as bad syntax, invalid UTF-8 or bytes after the
  // value. A refusal by a node ends the parse through its false return instead.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (error_.empty()) error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Node* node;
    Node* pending;  // object frames: the node for the value after the last key
    bool object;
  };

  // The node that reads the value starting now.
  Node* next_value() {
    if (stack_.empty()) {
      if (root_done_) {
        fail("trailing value");
        return nullptr;
      }
      return root_;
    }
    Frame& f = stack_.back();
    if (f.object) {
      Node* n = f.pending;
      f.pending = nullptr;
      return n;
    }
    // In an array no event announces an element, so the parent is asked at the moment a value
    // begins. Calling this twice for one value would skip a field in a record's array form.
    Node* n = f.node->on_element();
    if (n == nullptr) refuse(f.node, "unexpected element");
    return n;
  }

  template <class F>
  bool scalar(F&& apply) {
    Node* n = next_value();
    if (n == nullptr) return false;
    if (!apply(n)) return refuse(n, "unexpected value");
    return value_done();
  }

  bool value_done() {
    // With no open container the finished value is the root, and any further value is then
    // refused.
    if (stack_.empty()) {
      root_done_ = true;
      return true;
    }
    Node* parent = stack_.back().node;
    if (!parent->on_child_done()) return refuse(parent, "invalid value");
    return true;
  }

  // Prefers the node's own reason. Port 65536 gives "integer out of range", while a string in its
  // place gives the fallback "unexpected value".
  bool refuse(Node* n, std::string fallback) {
    return fail(n->why.empty() ? std::move(fallback) : n->why);
  }
  bool fail(std::string why) {
    // The first reason is kept, being the one closest to the cause.
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  Node* root_;
  std::vector<Frame> stack_;
  bool root_done_ = false;
  std::string error_;
};

template <class Reader, class Input>
auto read_record(const Input& begin, const Input& end)
    -> Result<decltype(Reader{}.value), RecordError> {
  auto reader = std::make_unique<Reader>();
  Handler handler(reader.get());
  bool ok = false;
  try {
    // Strict mode makes the parser demand the end of input after the value, so trailing white
    // space passes but " {}" or "x" fails. Comments count as syntax errors.
    ok = nlohmann::json::sax_parse(begin, end, &handler, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    // Exceptions thrown during the parse become an ordinary RecordError, so callers have one
    // failure path to handle.
    return err(RecordError{e.what()});
  }
  if (!ok) {
    // The fallback text covers a false result for which no reason was recorded. In either case the
    // partly filled record is dropped with the reader.
    return err(RecordError{handler.error().empty() ? "invalid JSON" : handler.error()});
  }
  return std::move(reader->value);
}

template <class Reader>
auto read_text(std::string_view json) {
  // Both ends are passed, so the view need not end in a NUL and may be a slice of a longer text.
  return read_record<Reader>(json.data(), json.data() + json.size());
}

// JSON string with the escapes RFC 8259 requires; everything else written as it is.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the test for
    // control characters below. As an unsigned value it is 195 and gets copied through.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string_view to_string(TransportKind kind) {
  // An enum value outside the table makes at() throw std::out_of_range instead of reading past the
  // end. The returned view refers to a string literal and stays valid for the whole run.
  return kTransportKindNames.at(static_cast<std::size_t>(kind));
}
std::string_view to_string(Hosting hosting) {
  return kHostingNames.at(static_cast<std::size_t>(hosting));
}
std::string_view to_string(TokenClass token_class) {
  return kTokenClassNames.at(static_cast<std::size_t>(token_class));
}
std::optional<TransportKind> transport_kind_from_string(std::string_view name) {
  return enum_from<TransportKind>(kTransportKindNames, name);
}
std::optional<Hosting> hosting_from_string(std::string_view name) {
  return enum_from<Hosting>(kHostingNames, name);
}
std::optional<TokenClass> token_class_from_string(std::string_view name) {
  return enum_from<TokenClass>(kTokenClassNames, name);
}

Result<Signed, RecordError> read_signed(std::string_view json) {
  return read_text<SignedReader>(json);
}

// Takes raw bytes and parses them in place, with the same reader and the same rules as the text
// overload.
Result<Directory, RecordError> read_directory(std::span<const std::uint8_t> json) {
  return read_record<DirectoryReader>(json.data(), json.data() + json.size());
}

Result<Directory, RecordError> read_directory(std::string_view json) {
  return read_text<DirectoryReader>(json);
}

Result<IssuerKey, RecordError> read_issuer_key(std::string_view json) {
  return read_text<IssuerKeyReader>(json);
}

Result<AccessToken, RecordError> read_access_token(std::string_view json) {
  return read_text<AccessTokenReader>(json);
}

std::string write_issuer_key(const IssuerKey& key) {
  std::string out = "{\"key_id\":";
  append_json_string(out, key.key_id);
  out += ",\"public_key\":";
  append_json_string(out, key.public_key);
  out += ",\"not_after\":";
  // Written as a bare decimal number, because the reader refuses a quoted one. All 64-bit values
  // survive the round trip.
  out += std::to_string(key.not_after);
  out += ",\"class\":";
  append_json_string(out, to_string(key.class_));
  out += '}';
  return out;
}

std::string write_access_token(const AccessToken& token) {
  std::string out = "{\"class\":";
  // The class is written as a plain string, the only form AccessTokenReader accepts.
  append_json_string(out, to_string(token.class_));
  out += ",\"key_id\":";
  append_json_string(out, token.key_id);
  out += ",\"nonce\":";
  append_json_string(out, token.nonce);
  out += ",\"msg_randomizer\":";
  append_json_string(out, token.msg_randomizer);
  out += ",\"signature\":";
  append_json_string(out, token.signature);
  out += '}';
  return out;
}

}  // namespace veskar
