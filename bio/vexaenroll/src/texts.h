// The enrolment wizard's texts, in English and Italian, registered with the
// platform's string tables under the module name "vexaenroll". The user's
// language (LC_ALL, LC_MESSAGES, LANG) picks the table at each lookup.
#pragma once

#include <QString>

#include "vexa/platform/wintypes.h"

namespace vexa::enroll {

enum : UINT {
  IDS_ENROLLMENT_WIZARD = 1102,    // "Enrollment Wizard"
  IDS_ENROLL_SELECTED = 1109,      // "Enroll the selected finger"
  IDS_PLACE_FINGER = 1127,         // "Place finger"
  IDS_LIFT_FINGER = 1139,          // "Lift your finger"
  IDS_COMPLETE = 1140,             // "Complete"
  IDS_ENROLLMENT_FAILED = 1141,    // "Enrollment failed"
  IDS_PLACE_SELECTED = 1142,       // "Place selected finger"
  IDS_FIRST_SAMPLE = 1143,         // "1st sample"
  IDS_SECOND_SAMPLE = 1144,        // "2nd sample"
  IDS_QUALITY_CHECK = 1145,        // "Quality check"
  IDS_PRESS_NEXT = 1146,           // "Press NEXT to continue"
  IDS_PRESS_FINISH = 1147,         // "Press FINISH to continue"
  IDS_RESAMPLING = 1148,           // "Resampling"
  IDS_ENROLLMENT_SEQUENCE = 1151,  // "Enrollment Sequence"
  IDS_PLACE_LEFT_INDEX = 1178,     // "Place Left Index Finger"
  IDS_PLACE_RIGHT_INDEX = 1179,    // "Place Right Index Finger"
  // The ten fingers (finger index 0 to 9: left little to left thumb, right
  // thumb to right little), for the finger buttons of the finger pages.
  IDS_FINGER_0 = 1180,
  // The wizard's buttons.
  IDS_BUTTON_BACK = 1200,
  IDS_BUTTON_NEXT = 1201,
  IDS_BUTTON_FINISH = 1202,
  IDS_BUTTON_CANCEL = 1203,
};

// Registers the tables (once per process; also done by Text).
void RegisterTexts();
// The text of id in the user's language; the id in brackets when the table has
// no such text.
QString Text(UINT id);

}  // namespace vexa::enroll
