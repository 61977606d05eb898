// The signature texts that name the capsules of the two-tower modules' native kernel tables.
//
// A native consumer opens a capsule only by giving its exact name, so the training, scoring and
// similarity modules spell every type the same way: each array view as "ArrayView" whatever its
// element type and dimensions, flt as "flt", the model as "TwoTowerModelObject *". A text is the
// result type, a blank, then the parameter types in parentheses joined by ", ", e.g.
// "void (ArrayView, ArrayView, ArrayView, TwoTowerModelObject *, int, flt *, int)".
// Texts are built at compile time from these spellings, so two kernels whose parameter types
// agree up to the spellings carry equal texts. Pure C++.
#pragma once

#include <array>
#include <cstddef>

namespace velquarry::two_tower::signature {

inline constexpr char kVoid[] = "void";
inline constexpr char kView[] = "ArrayView";
inline constexpr char kFlt[] = "flt";
inline constexpr char kFltPtr[] = "flt *";
inline constexpr char kModelPtr[] = "TwoTowerModelObject *";
inline constexpr char kInt[] = "int";
inline constexpr char kUInt[] = "unsigned int";
inline constexpr char kUIntPtr[] = "unsigned int *";
inline constexpr char kDouble[] = "double";

// A null-terminated text of static storage when held by an inline constexpr variable.
template <std::size_t N>
struct Text {
    std::array<char, N> chars{};
    constexpr const char* c_str() const noexcept { return chars.data(); }
};

// "<result> (<param>, <param>, ...)". The sizes include each literal's terminating null.
template <std::size_t R, std::size_t... P>
constexpr auto spell(const char (&result)[R], const char (&... params)[P]) {
    constexpr std::size_t count = sizeof...(P);
    constexpr std::size_t length =
        (R - 1) + 2 + ((P - 1) + ... + 0) + (count > 0 ? 2 * (count - 1) : 0) + 1;
    Text<length + 1> text;
    std::size_t at = 0;
    const auto put = [&](const char* s) {
        while (*s != '\0') {
            text.chars[at++] = *s++;
        }
    };
    put(result);
    put(" (");
    std::size_t index = 0;
    ((put(index++ == 0 ? "" : ", "), put(params)), ...);
    put(")");
    return text;
}

// Scoring module: both kernels share one text (their views differ only in element type and
// dimension count, which the spelling does not show).
inline constexpr auto kPredict = spell(kVoid, kView, kView, kView, kModelPtr, kInt, kFltPtr, kInt);
// Similarity module.
inline constexpr auto kCosineSimilarity = spell(kVoid, kView, kView, kView, kInt, kFlt, kInt);
inline constexpr auto kDotProduct = spell(kVoid, kView, kView, kView, kInt, kInt);

}  // namespace velquarry::two_tower::signature
