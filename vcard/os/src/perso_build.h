// The fresh card state of CreateCardImage, for the personalisation that adds
// keys, certificates and data objects to it.
#pragma once

#include "model.h"
#include "vexa/vcard/perso.h"

namespace vexa::vcard {

// Throws std::invalid_argument for bad options (as CreateCardImage).
CardState BuildCardState(const PersoOptions& o);
PinObject MakePin(const PinSpec& s, const char* what);

}  // namespace vexa::vcard
