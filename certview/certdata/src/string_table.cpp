/*
 * Holds the English and Italian rows of the library's string table and returns texts by id. Both
 * tables are registered with the platform string table under the library's module name once, on
 * the first lookup.
 */
#include "string_table.h"

#include <mutex>

#include "vexa/platform/stringtable.h"

namespace vexa::certdata {
namespace {

// Each id here also has a row in the Italian table, so both languages cover the same words.
const StringEntry kEnglish[] = {
    {1, "Sunday"},     {2, "Monday"},    {3, "Tuesday"},   {4, "Wednesday"},  {5, "Thursday"},
    {6, "Friday"},     {7, "Saturday"},  {8, "January"},   {9, "February"},   {10, "March"},
    {11, "April"},     {12, "May"},      {13, "June"},     {14, "July"},      {15, "August"},
    {16, "September"}, {17, "October"},  {18, "November"}, {19, "December"},  {kVersionWord, "Version"},
    {kNoneWord, "None"},
};

const StringEntry kItalian[] = {
    {1, "Domenica"},
    {2, "Luned\xc3\xac"},
    {3, "Marted\xc3\xac"},
    {4, "Mercoled\xc3\xac"},
    {5, "Gioved\xc3\xac"},
    {6, "Venerd\xc3\xac"},
    {7, "Sabato"},
    {8, "Gennaio"},
    {9, "Febbraio"},
    {10, "Marzo"},
    {11, "Aprile"},
    {12, "Maggio"},
    {13, "Giugno"},
    {14, "Luglio"},
    {15, "Agosto"},
    {16, "Settembre"},
    {17, "Ottobre"},
    {18, "Novembre"},
    {19, "Dicembre"},
    {kVersionWord, "Versione"},
    {kNoneWord, "Nessuno"},
};

// Makes concurrent first calls to Text register the tables only once.
std::once_flag g_registered;

}  // namespace

std::string Text(UINT id) {
  std::call_once(g_registered, [] { RegisterStringTable(kStringModule, kEnglish, kItalian); });
  return LoadString(kStringModule, id).value_or(std::string());
}

}  // namespace vexa::certdata
