// The PIN manager's texts: one table in English and in Italian, registered with
// the platform's string tables under the module name "vexapin". The user's
// language (LC_ALL, LC_MESSAGES, LANG) picks the table.
#pragma once

#include <QString>

#include "vexa/platform/wintypes.h"

namespace vexapin {

// String ids of the messages and labels.
enum : UINT {
  kAboutMenu = 101,
  kNoCard = 102,
  kSelectReader = 103,
  kCardUnsupported = 104,
  kErrorOpenSession = 105,
  kInternalError = 106,
  kReaderUnsupportedCard = 107,
  kWrongPinLength = 108,
  kPinVerified = 109,
  kPinManagement = 110,
  kWrongPin = 111,
  kPinLocked = 112,
  kErrorOccured = 113,
  kPinMismatch = 114,
  kPinChange = 115,
  kOperationSuccessful = 116,
  kPukManagement = 117,
  kUnlockPik = 118,
  kPukChange = 119,
  kOld = 120,
  kNew = 121,
  kConfirm = 122,
  kPukLabel = 123,
  kNewPin = 124,
  kInitPin = 125,
  kPinInitialized = 126,
  kChangePin = 127,
  kChangePuk = 128,
  kInfoTitle = 129,
  kLabelLine = 130,
  kProgramName = 131,
  kManufacturerLine = 132,
  kModelLine = 133,
  kSerialLine = 134,
  kMinPinLine = 135,
  kMaxPinLine = 136,
  kTotalPublic = 137,
  kFreePublic = 138,
  kTotalPrivate = 139,
  kFreePrivate = 140,
  kPublicObjects = 141,
  kRemoved = 142,
  kAlert = 143,
  kReaderColumn = 144,
  kUnsupported = 145,
  kUnsupportedSuffix = 146,
  kUnsupportedTail = 147,
  kWrongPinLength2 = 148,
  kPukVerified = 149,
  kNoSystemInfo = 150,
  kApiInfoTitle = 151,
  kNotAvailable = 156,
  kModulesMisplaced = 157,
  kNoSession = 160,
  kWrongPuk = 161,
  kPukLocked = 162,
  kPukMismatch = 163,
  kNoReader = 171,
  kNoReaderWithCard = 172,
  // Window, menu and button texts.
  kAboutTitle = 1000,
  kAboutVersion,
  kOk,
  kReaderDialogTitle,
  kSelect,
  kCancel,
  kPinPukTitle,
  kPinLabel,
  kVerify,
  kChangeDialogTitle,
  kChange,
  kMenuCard,
  kMenuOpen,
  kMenuClose,
  kMenuInfo,
  kMenuExit,
  kMenuPin,
  kMenuVerify,
  kMenuChange,
  kMenuInit,
  kMenuPuk,
  kMenuHelp,
  kMenuAbout,
  kMenuApiInfo,
  kBiometricNoOperation,
  kBiometricNoVerify,
};

// Registers the table (once per process; later calls do nothing).
void RegisterTexts();
// The text of id in the user's language (registers the table when needed).
QString Text(UINT id);

}  // namespace vexapin
