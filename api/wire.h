// Declarative packing of the verb protocol's fixed records.
//
// A record is a plain struct whose wire layout is stated once, by a static
// constexpr `Fields()` listing its members in wire order:
//
//   struct PaPingVerb {
//     int32_t JorvDestPool = 0;
//     static constexpr auto Fields() { return FieldList(Field("JorvDestPool", &PaPingVerb::JorvDestPool)); }
//   };
//
// Everything else (wire size, big-endian packing, unpacking, the default
// textual form "{v1 v2 ...}") is derived from that list, in both directions.
// Member types and their widths: (u)int8/16/32/64 big-endian, std::array<E,N>
// as N elements (byte arrays are std::array<uint8_t,N>), and nested records
// (NfVchar, NfDate, ...). A record with a `String()` member prints as that.
//
// `FieldList` rather than a std::tuple: a class's inline member functions
// are checked in every unit that includes it, and deducing a tuple of thirty
// fields costs a unit seconds of compile time; the closure costs nothing
// until a record is packed. A std::tuple still works.
//
// `Record` holds any such record by value, type-erased, so that a verb can
// carry the record of its identifier; `As<T>()` recovers it.
//
// Thread safety: pure functions and value types.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace jorv::api {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// One entry of a record's field list: its name and member.
template <class T, class M>
struct FieldDesc {
  using Type = M;
  std::string_view name;
  M T::*member;
};
template <class T, class M>
constexpr FieldDesc<T, M> Field(std::string_view name, M T::*member) {
  return {name, member};
}

// A record's field list: a closure that calls fn with every field, in wire
// order.
template <class... F>
constexpr auto FieldList(F... f) {
  return [=](auto&& fn) -> decltype(auto) { return fn(f...); };
}

template <class T>
concept WireRecord = requires { T::Fields(); };

// Calls fn with every field of record T, in wire order.
template <WireRecord T, class Fn>
constexpr decltype(auto) ApplyFields(Fn&& fn) {
  if constexpr (requires { std::tuple_size<decltype(T::Fields())>::value; }) {
    return std::apply(std::forward<Fn>(fn), T::Fields());
  } else {
    return T::Fields()(std::forward<Fn>(fn));
  }
}

template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

template <class M>
struct WireTraits;

template <class M>
  requires std::integral<M> && (!std::same_as<M, bool>)
struct WireTraits<M> {
  static constexpr size_t kSize = sizeof(M);
  static void Put(const M& v, uint8_t* p) {
    using U = std::make_unsigned_t<M>;
    U u = static_cast<U>(v);
    for (size_t i = 0; i < kSize; ++i) p[i] = static_cast<uint8_t>(u >> (8 * (kSize - 1 - i)));
  }
  static void Get(const uint8_t* p, M& v) {
    using U = std::make_unsigned_t<M>;
    U u = 0;
    for (size_t i = 0; i < kSize; ++i) u = static_cast<U>((u << 8) | p[i]);
    v = static_cast<M>(u);
  }
  static void Print(const M& v, std::string& out) {
    if constexpr (std::is_signed_v<M>) {
      out += std::to_string(static_cast<long long>(v));
    } else {
      out += std::to_string(static_cast<unsigned long long>(v));
    }
  }
};

template <class E, size_t N>
struct WireTraits<std::array<E, N>> {
  static constexpr size_t kSize = N * WireTraits<E>::kSize;
  static void Put(const std::array<E, N>& v, uint8_t* p) {
    for (size_t i = 0; i < N; ++i) WireTraits<E>::Put(v[i], p + i * WireTraits<E>::kSize);
  }
  static void Get(const uint8_t* p, std::array<E, N>& v) {
    for (size_t i = 0; i < N; ++i) WireTraits<E>::Get(p + i * WireTraits<E>::kSize, v[i]);
  }
  static void Print(const std::array<E, N>& v, std::string& out) {
    out += '[';
    for (size_t i = 0; i < N; ++i) {
      if (i) out += ' ';
      WireTraits<E>::Print(v[i], out);
    }
    out += ']';
  }
};

template <WireRecord T>
struct WireTraits<T> {
  static constexpr size_t kSize = ApplyFields<T>(
      [](auto... f) { return (size_t{0} + ... + WireTraits<typename decltype(f)::Type>::kSize); });
  static void Put(const T& v, uint8_t* p) {
    ApplyFields<T>([&](auto... f) {
      ((WireTraits<typename decltype(f)::Type>::Put(v.*(f.member), p),
        p += WireTraits<typename decltype(f)::Type>::kSize),
       ...);
    });
  }
  static void Get(const uint8_t* p, T& v) {
    ApplyFields<T>([&](auto... f) {
      ((WireTraits<typename decltype(f)::Type>::Get(p, v.*(f.member)),
        p += WireTraits<typename decltype(f)::Type>::kSize),
       ...);
    });
  }
  static void Print(const T& v, std::string& out) {
    if constexpr (HasString<T>) {
      out += v.String();
    } else {
      out += '{';
      bool first = true;
      ApplyFields<T>([&](auto... f) {
        ((out += first ? "" : " ", first = false, WireTraits<typename decltype(f)::Type>::Print(v.*(f.member), out)),
         ...);
      });
      out += '}';
    }
  }
};

// The number of bytes a record takes on the wire.
template <WireRecord T>
inline constexpr size_t WireSize = WireTraits<T>::kSize;

// One big-endian integer at p, which holds at least sizeof(M) bytes.
template <class M>
  requires std::integral<M>
M GetBE(const uint8_t* p) {
  M v{};
  WireTraits<M>::Get(p, v);
  return v;
}
// Writes v big-endian to p (sizeof(M) bytes).
template <class M>
  requires std::integral<M>
void PutBE(M v, uint8_t* p) {
  WireTraits<M>::Put(v, p);
}
// Appends v big-endian to out.
template <class M>
  requires std::integral<M>
void AppendBE(M v, Bytes& out) {
  const size_t at = out.size();
  out.resize(at + sizeof(M));
  WireTraits<M>::Put(v, out.data() + at);
}

// Appends the packed record to out.
template <WireRecord T>
void Pack(const T& v, Bytes& out) {
  size_t at = out.size();
  out.resize(at + WireSize<T>);
  WireTraits<T>::Put(v, out.data() + at);
}

// Unpacks a record from the front of in; false (v untouched) when in holds
// fewer than WireSize<T> bytes.
template <WireRecord T>
bool Unpack(ByteView in, T& v) {
  if (in.size() < WireSize<T>) return false;
  WireTraits<T>::Get(in.data(), v);
  return true;
}

// The default textual form: "{v1 v2 ...}" in declared order.
template <WireRecord T>
std::string RecordText(const T& v) {
  std::string s;
  WireTraits<T>::Print(v, s);
  return s;
}

// Any one record, held by value, or none. Copies deep-copy the record.
class Record {
 public:
  Record() = default;
  template <WireRecord T>
  Record(T v) : p_(std::make_unique<Model<T>>(std::move(v))) {}  // NOLINT: implicit by design
  Record(const Record& o) : p_(o.p_ ? o.p_->Clone() : nullptr) {}
  Record& operator=(const Record& o) {
    if (this != &o) p_ = o.p_ ? o.p_->Clone() : nullptr;
    return *this;
  }
  Record(Record&&) noexcept = default;
  Record& operator=(Record&&) noexcept = default;

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }

  // The record when it is a T, else nullptr.
  template <class T>
  const T* As() const {
    auto* m = dynamic_cast<const Model<T>*>(p_.get());
    return m ? &m->v : nullptr;
  }
  template <class T>
  T* As() {
    auto* m = dynamic_cast<Model<T>*>(p_.get());
    return m ? &m->v : nullptr;
  }

  // Wire size; 0 for none.
  size_t WireSize() const { return p_ ? p_->Size() : 0; }
  // Appends the packed record (nothing for none).
  void PackTo(Bytes& out) const {
    if (p_) p_->PackTo(out);
  }
  // The default textual form; "<nil>" for none.
  std::string Text() const { return p_ ? p_->Text() : std::string("<nil>"); }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual size_t Size() const = 0;
    virtual void PackTo(Bytes& out) const = 0;
    virtual std::string Text() const = 0;
    virtual std::unique_ptr<Concept> Clone() const = 0;
  };
  template <class T>
  struct Model final : Concept {
    explicit Model(T x) : v(std::move(x)) {}
    size_t Size() const override { return api::WireSize<T>; }
    void PackTo(Bytes& out) const override { api::Pack(v, out); }
    std::string Text() const override { return RecordText(v); }
    std::unique_ptr<Concept> Clone() const override { return std::make_unique<Model>(v); }
    T v;
  };
  std::unique_ptr<Concept> p_;
};

}  // namespace jorv::api
