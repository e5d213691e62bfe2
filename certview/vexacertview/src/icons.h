// The dialogs' icons, drawn in code: small pictures of a certificate and of
// the kinds of value the viewer lists.
#pragma once

#include <QIcon>

namespace vexa::certview {

enum class IconId {
  Dialog,          // the dialogs' window icon: a certificate with its seal
  PlainValue,      // a value as text
  HexValue,        // a hexadecimal value
  DetailsOnly,     // a value shown in the details box only
  Extension,       // an extension
  Critical,        // a critical extension
  UserRegistered,  // a user certificate found in the user's store
  CaRegistered,    // a CA or root certificate found in its store
  NotRegistered,   // a certificate not found in its store
};

// The icon, in 16 x 16 and 32 x 32 pixels.
QIcon Icon(IconId id);

}  // namespace vexa::certview
