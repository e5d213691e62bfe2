/*
 * Holds the enrolment wizard's texts as two tables of id and text pairs, one English and one
 * Italian, with the same ids in the same order. RegisterTexts hands both tables to the platform
 * string table under one module name, and does so only once per process. Text registers first and
 * then looks the id up, so callers never have to call RegisterTexts themselves. An id with no text
 * comes back as the number in brackets rather than an empty string.
 */
#include "texts.h"

#include <mutex>

#include "vexa/platform/stringtable.h"

namespace vexa::enroll {
namespace {

// RegisterStringTable and LoadString both use this name as the key, so changing it in one place
// only would make every lookup miss and show bracketed ids.
constexpr const char* kModule = "vexaenroll";

// Finger texts use IDS_FINGER_0 plus the finger index, so finger 7 is looked up as 1180 + 7 =
// 1187, and the order here must match the index order in the header.
constexpr vexa::StringEntry kEnglish[] = {
    {IDS_ENROLLMENT_WIZARD, "Enrollment Wizard"},
    {IDS_ENROLL_SELECTED, "Enroll the selected finger"},
    {IDS_PLACE_FINGER, "Place finger"},
    {IDS_LIFT_FINGER, "Lift your finger"},
    {IDS_COMPLETE, "Complete"},
    {IDS_ENROLLMENT_FAILED, "Enrollment failed"},
    {IDS_PLACE_SELECTED, "Place selected finger"},
    {IDS_FIRST_SAMPLE, "1st sample"},
    {IDS_SECOND_SAMPLE, "2nd sample"},
    {IDS_QUALITY_CHECK, "Quality check"},
    {IDS_PRESS_NEXT, "Press NEXT to continue"},
    {IDS_PRESS_FINISH, "Press FINISH to continue"},
    {IDS_RESAMPLING, "Resampling"},
    {IDS_ENROLLMENT_SEQUENCE, "Enrollment Sequence"},
    {IDS_PLACE_LEFT_INDEX, "Place Left Index Finger"},
    {IDS_PLACE_RIGHT_INDEX, "Place Right Index Finger"},
    {IDS_FINGER_0 + 0, "Left little finger"},
    {IDS_FINGER_0 + 1, "Left ring finger"},
    {IDS_FINGER_0 + 2, "Left middle finger"},
    {IDS_FINGER_0 + 3, "Left index finger"},
    {IDS_FINGER_0 + 4, "Left thumb"},
    {IDS_FINGER_0 + 5, "Right thumb"},
    {IDS_FINGER_0 + 6, "Right index finger"},
    {IDS_FINGER_0 + 7, "Right middle finger"},
    {IDS_FINGER_0 + 8, "Right ring finger"},
    {IDS_FINGER_0 + 9, "Right little finger"},
    {IDS_BUTTON_BACK, "< &Back"},
    {IDS_BUTTON_NEXT, "&Next >"},
    {IDS_BUTTON_FINISH, "&Finish"},
    {IDS_BUTTON_CANCEL, "Cancel"},
};

// Keep the same ids as kEnglish; an id added to only one table has no text in the other language.
constexpr vexa::StringEntry kItalian[] = {
    {IDS_ENROLLMENT_WIZARD, "Procedura guidata di registrazione"},
    {IDS_ENROLL_SELECTED, "Registra l'impronta del dito selezionato"},
    {IDS_PLACE_FINGER, "Appoggia il dito"},
    {IDS_LIFT_FINGER, "Solleva il dito"},
    {IDS_COMPLETE, "Completata"},
    {IDS_ENROLLMENT_FAILED, "Registrazione non riuscita"},
    {IDS_PLACE_SELECTED, "Appoggia il dito selezionato"},
    {IDS_FIRST_SAMPLE, "1\xC2\xB0 campione"},
    {IDS_SECOND_SAMPLE, "2\xC2\xB0 campione"},
    {IDS_QUALITY_CHECK, "Controllo della qualit\xC3\xA0"},
    {IDS_PRESS_NEXT, "Premi AVANTI per continuare"},
    {IDS_PRESS_FINISH, "Premi FINE per continuare"},
    {IDS_RESAMPLING, "Nuova acquisizione"},
    {IDS_ENROLLMENT_SEQUENCE, "Sequenza di registrazione"},
    {IDS_PLACE_LEFT_INDEX, "Appoggia l'indice sinistro"},
    {IDS_PLACE_RIGHT_INDEX, "Appoggia l'indice destro"},
    {IDS_FINGER_0 + 0, "Mignolo sinistro"},
    {IDS_FINGER_0 + 1, "Anulare sinistro"},
    {IDS_FINGER_0 + 2, "Medio sinistro"},
    {IDS_FINGER_0 + 3, "Indice sinistro"},
    {IDS_FINGER_0 + 4, "Pollice sinistro"},
    {IDS_FINGER_0 + 5, "Pollice destro"},
    {IDS_FINGER_0 + 6, "Indice destro"},
    {IDS_FINGER_0 + 7, "Medio destro"},
    {IDS_FINGER_0 + 8, "Anulare destro"},
    {IDS_FINGER_0 + 9, "Mignolo destro"},
    {IDS_BUTTON_BACK, "< &Indietro"},
    {IDS_BUTTON_NEXT, "&Avanti >"},
    {IDS_BUTTON_FINISH, "&Fine"},
    {IDS_BUTTON_CANCEL, "Annulla"},
};

}  // namespace

void RegisterTexts() {
  // call_once makes the first concurrent calls register only once; the GUI thread and an enrolment
  // worker thread both reach this through Text, and later callers wait until registration has
  // finished.
  static std::once_flag once;
  std::call_once(once, [] { vexa::RegisterStringTable(kModule, kEnglish, kItalian); });
}

QString Text(UINT id) {
  RegisterTexts();
  const auto text = vexa::LoadString(kModule, id);
  // For example, Text(9999) with no table entry yields "[9999]", which keeps a missing text
  // visible in the interface.
  if (!text) return QStringLiteral("[%1]").arg(id);
  return QString::fromStdString(*text);
}

}  // namespace vexa::enroll
