// Member lists for the JSON reader and writer.
//
// A record names its members once, right after its declaration, and those
// names are its JSON member names:
//
//   struct ResultData {
//     int64_t T = 0;
//     float V = 0;
//   };
//   SDK_JSON_FIELDS(ResultData, T, V);
//
// The macro goes in the namespace that declares the record (a named one or an
// anonymous one) and defines there a constexpr function `SdkJsonFields` that
// the reader and writer find by argument-dependent lookup. It lists up to 40
// members; each must be a non-static data member of a type the reader and
// writer know (see reader.h). Everything here is compile-time data: nothing
// runs and nothing is shared at run time.
#ifndef SDK_JSON_FIELDS_H_
#define SDK_JSON_FIELDS_H_

#include <string_view>
#include <tuple>

namespace sdk::json::internal {

// One member: its JSON name and where it lives in the record.
template <typename Record, typename Type>
struct Member {
  // Views the string literal that #m produces in SDK_JSON_INTERNAL_MEMBER. A literal lives for the
  // whole program, so copies of the view stay valid.
  std::string_view name;
  // A pointer to member, not an address: it needs a record to apply to, as in record.*ptr, and one
  // Member serves every instance of Record.
  Type Record::*ptr;
};

// A record's name (for error texts) and its members in declaration order.
template <typename Record, typename... Types>
struct Members {
  // The spelling passed to SDK_JSON_FIELDS, taken from a literal like Member::name.
  std::string_view name;
  // A tuple, because each Member has its own Type. The order is that of the macro's arguments; the
  // compiler does not compare it with the record's declaration.
  std::tuple<Member<Record, Types>...> members;
};

// The caller names only Record, and Types is deduced from the arguments: a Member<R, int64_t> and
// a Member<R, float> give Members<R, int64_t, float>.
template <typename Record, typename... Types>
constexpr Members<Record, Types...> MakeMembers(std::string_view name,
                                                Member<Record, Types>... members) {
  return {name, std::tuple<Member<Record, Types>...>(members...)};
}

}  // namespace sdk::json::internal

// The pointer parameter is unnamed and never read; its type alone selects the overload, so a null
// const Type* is enough to call it. Being constexpr, the function is implicitly inline and can sit
// in a header. [[maybe_unused]] avoids a warning where nothing calls it, as can happen in an
// anonymous namespace. The closing static_assert takes the semicolon written after the macro. Type
// must be a single macro argument, so a template name with a comma in it would be split.
#define SDK_JSON_FIELDS(Type, ...)                                                  \
  [[maybe_unused]] constexpr auto SdkJsonFields(const Type*) {                      \
    return ::sdk::json::internal::MakeMembers<Type>(                                \
        #Type, SDK_JSON_INTERNAL_FOR_EACH(SDK_JSON_INTERNAL_MEMBER, Type, __VA_ARGS__)); \
  }                                                                                 \
  static_assert(true, "")

// For ResultData and V this gives Member<ResultData, decltype(ResultData::V)>{"V",
// &ResultData::V}. A static member does not compile, since its address is an ordinary pointer, and
// neither does a reference or a bit-field. The member must also be accessible from the generated
// function, which is no friend of the record. If a member's name is also a defined macro, it is
// expanded before # turns it into text.
#define SDK_JSON_INTERNAL_MEMBER(T, m) \
  ::sdk::json::internal::Member<T, decltype(T::m)> { #m, &T::m }

// Forces one more scan of its argument. Some preprocessors pass __VA_ARGS__ on as a single
// argument, and the extra scan splits it at its commas; elsewhere it changes nothing.
#define SDK_JSON_INTERNAL_EXPAND(x) x
// Ends the chain without a trailing comma, which the argument list of MakeMembers would not
// accept.
#define SDK_JSON_INTERNAL_FE_1(F, T, x) F(T, x)
// A macro is not expanded again inside its own expansion, so a recursive loop is impossible.
// Instead each count has its own macro, which handles the first member and hands the rest to the
// macro one lower.
#define SDK_JSON_INTERNAL_FE_2(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_1(F, T, __VA_ARGS__))
// With members a, b, c this becomes F(T, a), F(T, b), F(T, c), keeping their order.
#define SDK_JSON_INTERNAL_FE_3(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_2(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_4(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_3(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_5(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_4(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_6(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_5(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_7(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_6(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_8(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_7(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_9(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_8(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_10(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_9(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_11(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_10(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_12(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_11(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_13(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_12(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_14(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_13(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_15(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_14(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_16(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_15(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_17(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_16(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_18(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_17(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_19(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_18(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_20(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_19(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_21(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_20(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_22(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_21(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_23(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_22(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_24(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_23(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_25(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_24(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_26(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_25(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_27(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_26(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_28(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_27(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_29(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_28(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_30(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_29(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_31(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_30(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_32(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_31(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_33(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_32(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_34(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_33(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_35(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_34(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_36(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_35(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_37(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_36(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_38(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_37(F, T, __VA_ARGS__))
#define SDK_JSON_INTERNAL_FE_39(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_38(F, T, __VA_ARGS__))
// The top of the chain. A higher limit needs the next FE macro, another numbered parameter before
// NAME in SDK_JSON_INTERNAL_PICK, and the new macro's name ahead of this one in
// SDK_JSON_INTERNAL_FOR_EACH, all together.
#define SDK_JSON_INTERNAL_FE_40(F, T, x, ...) \
  F(T, x), SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_FE_39(F, T, __VA_ARGS__))
// Returns its 41st argument. The members come first and push the list of FE names to the right, so
// their number decides which name lands on NAME.
#define SDK_JSON_INTERNAL_PICK( \
  _1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, _19, _20, \
  _21, _22, _23, _24, _25, _26, _27, _28, _29, _30, _31, _32, _33, _34, _35, _36, _37, _38, \
  _39, _40, NAME, ...) \
  NAME
// The members are passed twice: first to choose the macro, then as its input. With two members,
// the 41st argument is the 39th name in the list, SDK_JSON_INTERNAL_FE_2, which is why the names
// must run downwards without a gap. The final word unused leaves something for the trailing ... of
// the pick when there is one member. With 41 members the pick is the last member's own name
// instead of a macro, and compilation fails. At least one member is needed, as an empty list still
// selects SDK_JSON_INTERNAL_FE_1.
#define SDK_JSON_INTERNAL_FOR_EACH(F, T, ...) \
  SDK_JSON_INTERNAL_EXPAND(SDK_JSON_INTERNAL_PICK( \
      __VA_ARGS__, SDK_JSON_INTERNAL_FE_40, SDK_JSON_INTERNAL_FE_39, SDK_JSON_INTERNAL_FE_38, \
      SDK_JSON_INTERNAL_FE_37, SDK_JSON_INTERNAL_FE_36, SDK_JSON_INTERNAL_FE_35, \
      SDK_JSON_INTERNAL_FE_34, SDK_JSON_INTERNAL_FE_33, SDK_JSON_INTERNAL_FE_32, \
      SDK_JSON_INTERNAL_FE_31, SDK_JSON_INTERNAL_FE_30, SDK_JSON_INTERNAL_FE_29, \
      SDK_JSON_INTERNAL_FE_28, SDK_JSON_INTERNAL_FE_27, SDK_JSON_INTERNAL_FE_26, \
      SDK_JSON_INTERNAL_FE_25, SDK_JSON_INTERNAL_FE_24, SDK_JSON_INTERNAL_FE_23, \
      SDK_JSON_INTERNAL_FE_22, SDK_JSON_INTERNAL_FE_21, SDK_JSON_INTERNAL_FE_20, \
      SDK_JSON_INTERNAL_FE_19, SDK_JSON_INTERNAL_FE_18, SDK_JSON_INTERNAL_FE_17, \
      SDK_JSON_INTERNAL_FE_16, SDK_JSON_INTERNAL_FE_15, SDK_JSON_INTERNAL_FE_14, \
      SDK_JSON_INTERNAL_FE_13, SDK_JSON_INTERNAL_FE_12, SDK_JSON_INTERNAL_FE_11, \
      SDK_JSON_INTERNAL_FE_10, SDK_JSON_INTERNAL_FE_9, SDK_JSON_INTERNAL_FE_8, \
      SDK_JSON_INTERNAL_FE_7, SDK_JSON_INTERNAL_FE_6, SDK_JSON_INTERNAL_FE_5, \
      SDK_JSON_INTERNAL_FE_4, SDK_JSON_INTERNAL_FE_3, SDK_JSON_INTERNAL_FE_2, \
      SDK_JSON_INTERNAL_FE_1, unused)(F, T, __VA_ARGS__))

#endif  // SDK_JSON_FIELDS_H_
