// Decoding of the account service's replies and encoding of its request bodies.
#include "app/account/account_records.h"

#include <nlohmann/json.hpp>

#include "app/account/reply_keys.h"

namespace veskar::account_api {
namespace {

using nlohmann::json;
using reply_keys::Fields;

// Bounds the counts before they are cast to 32 bits; without it 4294967296 would turn into 0.
constexpr std::uint64_t kU32Max = 0xffffffffu;

// The last argument turns exceptions off, so malformed or empty input comes back as a discarded
// value. Valid JSON that is not an object, such as an array, is refused as well.
std::optional<json> parseObject(const QByteArray& body) {
  json j = json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

QStringList qlist(const std::vector<std::string>& v) {
  QStringList out;
  for (const auto& s : v) out.push_back(q(s));
  return out;
}

// An optional nested interface: absent when missing or null, bad when present but not valid.
std::optional<WgInterface> readInterface(Fields& f, std::string_view field) {
  const json* v = f.value(field);
  if (!v) return std::nullopt;
  if (!v->is_object()) {
    // Marks the whole reply as bad; returning nothing by itself would look like an interface that
    // was left out.
    f.fail();
    return std::nullopt;
  }
  Fields inner(*v);
  WgInterface out;
  out.addresses = qlist(inner.required(inner.strings("addresses")));
  out.dns = qlist(inner.required(inner.strings("dns")));
  // The nested object has its own record of errors, which has to be passed on to the outer one by
  // hand.
  if (inner.bad()) {
    f.fail();
    return std::nullopt;
  }
  return out;
}

// Shared path of the reply decoders: parse, let read fill the record, then look at f once. A
// missing or mistyped field does not stop read but marks f as bad, and the partly filled record is
// then thrown away, so callers get a complete record or nothing.
template <class T, class Read>
std::optional<T> decode(const QByteArray& body, Read read) {
  auto j = parseObject(body);
  if (!j) return std::nullopt;
  Fields f(*j);
  T out = read(f);
  if (f.bad()) return std::nullopt;
  return out;
}

// Writes compact JSON on one line. Invalid UTF-8 is replaced by the replacement character; the
// default handler would throw.
QByteArray dump(const json& j) {
  return QByteArray::fromStdString(j.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace

std::optional<CreatedAccount> decodeCreatedAccount(const QByteArray& body) {
  return decode<CreatedAccount>(body, [](Fields& f) {
    CreatedAccount r;
    r.accountNumber = q(f.required(f.string("accountNumber")));
    r.deviceSlots =
        static_cast<std::uint32_t>(f.required(f.unsignedInteger("deviceSlots", kU32Max)));
    return r;
  });
}

std::optional<AccountInfo> decodeAccountInfo(const QByteArray& body) {
  return decode<AccountInfo>(body, [](Fields& f) {
    AccountInfo r;
    r.deviceSlots =
        static_cast<std::uint32_t>(f.required(f.unsignedInteger("deviceSlots", kU32Max)));
    return r;
  });
}

// A reply without wgInterface, or with null there, is still a valid registration; one with a
// malformed interface is refused as a whole.
std::optional<RegisteredDevice> decodeRegisteredDevice(const QByteArray& body) {
  return decode<RegisteredDevice>(body, [](Fields& f) {
    RegisteredDevice r;
    r.wgPublicKey = q(f.required(f.string("wgPublicKey")));
    r.deviceCredential = q(f.required(f.string("deviceCredential")));
    r.wgInterface = readInterface(f, "wgInterface");
    return r;
  });
}

// One bad entry refuses the entire list, so a caller never takes a shortened list for the
// account's full set of devices.
std::optional<std::vector<DeviceEntry>> decodeDeviceList(const QByteArray& body) {
  return decode<std::vector<DeviceEntry>>(body, [](Fields& f) {
    std::vector<DeviceEntry> out;
    const json* list = f.value("devices");
    // An empty array passes and gives an empty list; a missing or null "devices" is an error.
    if (!list || !list->is_array()) {
      f.fail();
      return out;
    }
    for (const json& e : *list) {
      if (!e.is_object()) {
        f.fail();
        return out;
      }
      // Each entry is checked by a Fields of its own, so its failure must be handed to f below.
      Fields entry(e);
      DeviceEntry d;
      d.wgPublicKey = q(entry.required(entry.string("wgPublicKey")));
      d.wgInterface = readInterface(entry, "wgInterface");
      if (entry.bad()) {
        f.fail();
        return out;
      }
      out.push_back(std::move(d));
    }
    return out;
  });
}

std::optional<RecoveryEmailStatus> decodeRecoveryEmailStatus(const QByteArray& body) {
  return decode<RecoveryEmailStatus>(body, [](Fields& f) {
    RecoveryEmailStatus r;
    r.bound = f.required(f.boolean("bound"));
    return r;
  });
}

std::optional<RecoveredAccount> decodeRecoveredAccount(const QByteArray& body) {
  return decode<RecoveredAccount>(body, [](Fields& f) {
    RecoveredAccount r;
    r.accountNumber = q(f.required(f.string("accountNumber")));
    return r;
  });
}

// Success means that all four texts were present; the signature is not verified at this step.
std::optional<SignedEnvelope> decodeSignedEnvelope(const QByteArray& body) {
  return decode<SignedEnvelope>(body, [](Fields& f) {
    SignedEnvelope r;
    r.keyId = q(f.required(f.string("keyId")));
    r.payload = q(f.required(f.string("payload")));
    r.signature = q(f.required(f.string("signature")));
    r.domain = q(f.required(f.string("domain")));
    return r;
  });
}

// Goes without decode because a body that lacks the code is no error here: failureFor then falls
// back on the status.
std::optional<QString> decodeErrorCode(const QByteArray& body) {
  auto j = parseObject(body);
  if (!j) return std::nullopt;
  Fields f(*j);
  auto code = f.string("error");
  if (!code) return std::nullopt;
  return q(*code);
}

QByteArray encodeEmailBody(const QString& email, const std::optional<QString>& locale) {
  json j = json::object();
  j["email"] = email.toStdString();
  // Without a locale the key is left out, not sent as null.
  if (locale) j["locale"] = locale->toStdString();
  return dump(j);
}

QByteArray encodeCodeBody(const QString& code) {
  // The inner braces are one name and value pair, so this builds an object and not an array.
  return dump(json{{"code", code.toStdString()}});
}

QByteArray encodeFinishBody(const QString& email, const QString& code) {
  // The library's default object type sorts its keys, so "code" precedes "email" in the bytes
  // whatever the order here.
  return dump(json{{"code", code.toStdString()}, {"email", email.toStdString()}});
}

QByteArray encodeRegisterBody(const QString& wgPublicKey) {
  // The request spells the field wg_public_key, while the decoders above ask for wgPublicKey; the
  // two names are not interchangeable here.
  return dump(json{{"wg_public_key", wgPublicKey.toStdString()}});
}

}  // namespace veskar::account_api
