/*
 * Icon code points paired with a choice of outlined or filled style. Each value lies in the
 * Private Use Area (U+E000 to U+F8FF), so one char16_t holds it without a surrogate pair, and it
 * draws as an icon only in a font that maps it.
 */
#pragma once

namespace quorvane {

// Glyphs of the outlined and filled icon fonts.
namespace glyph {
inline constexpr char16_t barChart = 0xe26b;
inline constexpr char16_t listBulleted = 0xe241;
inline constexpr char16_t extension = 0xe87b;
inline constexpr char16_t settings = 0xe8b8;
inline constexpr char16_t refresh = 0xe5d5;
inline constexpr char16_t link = 0xe157;
inline constexpr char16_t error = 0xe000;
inline constexpr char16_t chevronRight = 0xe5cc;
inline constexpr char16_t autoFixHigh = 0xe663;
inline constexpr char16_t psychology = 0xea4a;
inline constexpr char16_t bolt = 0xea0b;
inline constexpr char16_t air = 0xefd8;
inline constexpr char16_t code = 0xe86f;
inline constexpr char16_t assistant = 0xe39f;
inline constexpr char16_t playArrow = 0xe037;
inline constexpr char16_t autoAwesome = 0xe65f;
inline constexpr char16_t smartToy = 0xf06c;
} // namespace glyph

enum class IconStyle { outlined, filled };

} // namespace quorvane
