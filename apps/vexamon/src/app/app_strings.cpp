/*
 * Holds the vexamon user texts in English and Italian as id-to-string tables and registers both
 * under kStringModule with the platform string table. Text then looks up a registered text by id,
 * and VersionLine builds the version line from the tooltip text. Text can only return a table's
 * entries once RegisterStrings has succeeded.
 */
#include "app_strings.h"

#include <array>

#include "vexa/platform/stringtable.h"

namespace vexamon::app {
namespace {

// Each entry pairs an id with its English text. The leading spaces in the menu entries are part of
// the labels.
constexpr vexa::StringEntry kEnglish[] = {
    {IDS_APPNAME, "vexamon"},
    {IDS_NO_CARD, "No smart card reader or no Tavrix smart card detected."},
    {IDS_ERROR, "Error"},
    {IDS_ATTENTION, "Attention"},
    {IDS_BUSY, "The application is busy. Retry when the icon stops."},
    {IDS_MENU_PINPUK, "  PIN PUK Management"},
    {IDS_MENU_SHOWCERT, "  ShowCertificateList"},
    {IDS_MENU_CLOSE, "  Termina vexamon"},
    {IDS_MENU_ABOUT, "  About"},
    {IDS_ABOUT_TITLE, "About..."},
    {IDS_ABOUT_DAEMON, "Smart Card Daemon"},
    {IDS_ABOUT_VERSION, "vexamon v.1.0.2.0"},
    {IDS_ABOUT_GENERAL, "General Info"},
    {IDS_ABOUT_OK, "OK"},
    {IDS_TOOLTIP, "VEXA API"},
    {IDS_ALREADY_RUNNING, "vexamon is already running for this user."},
    {IDS_REGISTERED, "vexamon registered for activation on demand:"},
    {IDS_UNREGISTERED, "vexamon no longer registered for activation on demand."},
    {IDS_REGISTER_FAILED, "vexamon could not change its registration:"},
    {IDS_NO_DISPLAY, "No display: vexamon runs without its icon."},
};

// Lists the same twenty ids in the same order as the English table, so every id has a text in both
// languages.
constexpr vexa::StringEntry kItalian[] = {
    {IDS_APPNAME, "vexamon"},
    {IDS_NO_CARD, "Nessun lettore di smart card o nessuna smart card Tavrix rilevata."},
    {IDS_ERROR, "Errore"},
    {IDS_ATTENTION, "Attenzione"},
    {IDS_BUSY, "L'applicazione è occupata. Riprovare quando l'icona si ferma."},
    {IDS_MENU_PINPUK, "  Gestione PIN PUK"},
    {IDS_MENU_SHOWCERT, "  Mostra elenco certificati"},
    {IDS_MENU_CLOSE, "  Termina vexamon"},
    {IDS_MENU_ABOUT, "  Informazioni"},
    {IDS_ABOUT_TITLE, "Informazioni..."},
    {IDS_ABOUT_DAEMON, "Servizio smart card"},
    {IDS_ABOUT_VERSION, "vexamon v.1.0.2.0"},
    {IDS_ABOUT_GENERAL, "Informazioni generali"},
    {IDS_ABOUT_OK, "OK"},
    {IDS_TOOLTIP, "VEXA API"},
    {IDS_ALREADY_RUNNING, "vexamon è già in esecuzione per questo utente."},
    {IDS_REGISTERED, "vexamon registrato per l'avvio su richiesta:"},
    {IDS_UNREGISTERED, "vexamon non è più registrato per l'avvio su richiesta."},
    {IDS_REGISTER_FAILED, "vexamon non ha potuto cambiare la propria registrazione:"},
    {IDS_NO_DISPLAY, "Nessuno schermo: vexamon funziona senza la sua icona."},
};

}  // namespace

// Hands both tables to the registry under one module and returns whether the registration
// succeeded.
bool RegisterStrings() { return vexa::RegisterStringTable(kStringModule, kEnglish, kItalian); }

// Any id with no text, or a lookup made before registration, yields an empty string. Callers
// therefore cannot tell a missing text from an empty one.
std::string Text(UINT id) { return vexa::LoadString(kStringModule, id).value_or(std::string()); }

// The tooltip reads "VEXA API" in both tables, so VersionLine("1.0") gives "VEXA API ver. 1.0". If
// the tooltip has no text, the result is " ver. 1.0".
std::string VersionLine(const char* version) { return Text(IDS_TOOLTIP) + " ver. " + version; }

}  // namespace vexamon::app
