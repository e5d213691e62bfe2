// The hints a capture gives when the finger does not cover the sensor.
#pragma once

namespace vexa::bio {

inline constexpr const char* kBrightnessText = "Brightness insufficient !!!!";
inline constexpr const char* kTooWetText = "Your finger is too wet";
inline constexpr const char* kTooDryText = "Your finger is too dry";

// Which way the finger must move: it must move up when it does not reach the
// top edge of the sensor, down when it does not reach the bottom (when it
// reaches neither, up), left and right alike. 0 when it reaches every edge.
// Index: vertical (0 none, 1 up, 2 down) * 3 + horizontal (0 none, 1 left,
// 2 right).
inline int PositionIndex(int top, int bottom, int left, int right) noexcept {
  const int vertical = top == 0 ? 1 : (bottom == 0 ? 2 : 0);
  const int horizontal = left == 0 ? 1 : (right == 0 ? 2 : 0);
  return vertical * 3 + horizontal;
}

// The sensor library's hint for a position, null when the finger reaches
// every edge.
inline const char* PositionText(int top, int bottom, int left, int right) noexcept {
  static constexpr const char* kTexts[9] = {
      nullptr,
      "Move your finger to the left",
      "Move your finger to the right",
      "Move your finger up",
      "Move your finger up and to the left",
      "Move your finger up and to the right",
      "Move your finger down",
      "Move your finger down and to the left",
      "Move your finger down and to the right",
  };
  return kTexts[PositionIndex(top, bottom, left, right)];
}

// The BioMatch capture's hint for a position, null as above.
inline const char* BioMatchPositionText(int top, int bottom, int left, int right) noexcept {
  static constexpr const char* kTexts[9] = {
      nullptr,
      "please move your finger left",
      "please move your finger right",
      "please move your finger up",
      "please move your finger up and left",
      "please move your finger up and right",
      "please move your finger down",
      "please move your finger down and left",
      "please move your finger down and right",
  };
  return kTexts[PositionIndex(top, bottom, left, right)];
}

}  // namespace vexa::bio
