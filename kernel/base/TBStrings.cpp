// The built-in text and unit tables and their mirror in the configuration
// database.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Cp1251.h"
#include "base/KernelInfo.h"
#include "base/Log.h"
#include "db/ODBC.h"
#include "base/Portable.h"
#include "base/Settings.h"
#include "db/tesmoradb.h"

// Rows are grouped by Part, and the pair of Part and TextId identifies a row in TB_Strings as
// well. Both loops over this table stop at the first row whose Part is 0, so new rows belong above
// that last entry and cannot use Part 0 themselves. TextId is a key and not an index: Part 2 jumps
// from 20 to 27. Name and Comment are copied to the database, while SName is used only in memory
// for lookups. Changing the TextId of an existing row makes the next update insert a second
// database row and leave the old one in place.
const tbstrings TBStrings[] = {
    // device types
    {2, 0, "Неизв.устройство", "UNKNOWN", "Тип устройства не определён"},
    {2, 1, "ABB Alpha", "ABB", "Счётчик электроэнергии ABB Alpha"},
    {2, 2, "ABB EuroAlpha", "ABBEA", "Счётчик электроэнергии ABB EuroAlpha"},
    {2, 3, "Shlumberger Indigo+", "INDIGO", "Счётчик электроэнергии Indigo+"},
    {2, 4, "L&G ZxB", "ZMB", "Счётчик электроэнергии Landis+Gyr ZxB"},
    {2, 5, "ЦТ5000", "CBASE", "Сумматор ЦТ5000"},
    {2, 6, "Макет", "MAKET", "Данные макета 80020"},
    {2, 7, "Shlumberger SL7000", "SL7000", "Счётчик электроэнергии SL7000"},
    {2, 8, "Elvin ET", "ELVIN", "Счётчик электроэнергии Elvin ET"},
    {2, 9, "Elgama LZQM", "LZQM", "Счётчик электроэнергии Elgama LZQM"},
    {2, 10, "Elgama EMP", "EMP", "Счётчик электроэнергии Elgama EMP"},
    {2, 11, "Kaskad", "KASKAD", "Счётчик электроэнергии Kaskad"},
    {2, 12, "Энергия-9", "ENERGIA9", "Счётчик электроэнергии Энергия-9"},
    {2, 13, "L&G ZxD", "ZMD", "Счётчик электроэнергии Landis+Gyr ZxD"},
    {2, 14, "L&G ZxD DLMS", "ZMD", "Счётчик электроэнергии Landis+Gyr ZxD по DLMS"},
    {2, 15, "Virt.device", "VIRT", "Виртуальное устройство"},
    {2, 16, "Логиконт S200", "LOGICONT", "Контроллер Логиконт S200"},
    {2, 17, "Облік ЛО-3Тх", "OBLIK_LO3T", "Счётчик электроэнергии Облік ЛО-3Т"},
    {2, 18, "ZavekWEB", "ZAVEKWEB", "Сумматор ZAVEK с веб-интерфейсом"},
    {2, 19, "Elgama EPQS", "EPQS", "Счётчик электроэнергии Elgama EPQS"},
    {2, 20, "Elgama EMS", "EMS", "Счётчик электроэнергии Elgama EMS"},
    {2, 27, "OE22IzFF", "OE22FF", "Корректор объёма газа OE22IzFF"},
    {2, 28, "OE-VPT", "OEVPT", "Корректор объёма газа OE-VPT"},
    {2, 29, "FLOWDB", "FLOWDB", "Вычислитель расхода газа FLOWDB"},
    {2, 30, "OE22Iz", "OE22IZ", "Корректор объёма газа OE22Iz"},
    {2, 31, "OE22xx", "OE22", "Корректор объёма газа OE22"},
    {2, 32, "Actaris CORUS", "CORUS", "Газовый счётчик Actaris CORUS"},
    {2, 33, "Actaris SEVC-D", "SEVCD", "Корректор объёма газа Actaris SEVC-D"},
    {2, 34, "Меркурий-230", "MERKUR", "Счётчик электроэнергии Меркурий-230"},
    {2, 35, "Elgama GEM", "GEM", "Счётчик электроэнергии Elgama GEM"},
    {2, 36, "Elgama EPQM", "EPQM", "Счётчик электроэнергии Elgama EPQM"},
    {2, 37, "Kamstrup Multical", "KAMSTRUP_MC", "Теплосчётчик Kamstrup Multical"},
    {2, 38, "Меркурий-225", "MERKUR225", "Концентратор Меркурий-225"},
    {2, 39, "NIK2303", "NIK2303", "Счётчик электроэнергии NIK2303"},
    {2, 40, "Elster A1140", "ELSTER_A1140", "Счётчик электроэнергии Elster A1140"},
    {2, 41, "TRITON 3000C", "TRITON3000", "Вычислитель TRITON 3000C"},
    {2, 42, "REGMIK SI1", "REGMIKSI", "Счётчик импульсов РегМик СИ1"},
    {2, 43, "Elster A1700", "ELSTER_A1700", "Счётчик электроэнергии Elster A1700"},
    {2, 44, "EMH LZQJ-XC", "LZQJXC", "Счётчик электроэнергии EMH LZQJ-XC"},
    {2, 45, "УВР 011", "UVR011", "Расходомер УВР 011"},
    {2, 46, "Меркурий-200", "MERKUR200", "Счётчик электроэнергии Меркурий-200"},
    {2, 47, "Elster Brumo", "ELSTER_BRUMO", "Счётчик электроэнергии Elster по ANSI C12"},
    {2, 48, "Меркурий PLC-II", "MERK_PLCII", "Концентратор Меркурий PLC-II"},
    {2, 49, "L&G ZMR", "ZMR", "Счётчик электроэнергии Landis+Gyr ZMR"},
    {2, 50, "Apator LQM-III", "APATOR_LQMIII", "Счётчик электроэнергии Apator LQM-III"},
    {2, 51, "Энергомера EKT", "EKT", "Счётчик электроэнергии Энергомера"},
    {2, 52, "ФЛОУТЕК", "FLOWTEK", "Вычислитель расхода газа ФЛОУТЕК"},
    {2, 53, "NP-03", "NP03", "Счётчик электроэнергии NP-03"},
    {2, 54, "ПОТОК-ДН", "POTOK-DN", "Вычислитель расхода ПОТОК-ДН"},
    {2, 55, "NIK2104", "NIK2104", "Счётчик электроэнергии NIK2104"},
    {2, 56, "Эргомера-115", "ERGOM115", "Счётчик электроэнергии Эргомера-115"},
    {2, 57, "IskraEMECO", "ISKRA", "Счётчик электроэнергии Iskraemeco"},
    // aggregate functions
    {4, 1, "MIN", "", "Минимальное значение"},
    {4, 2, "MAX", "", "Максимальное значение"},
    {4, 3, "AVG", "", "Среднеарифметическое значение"},
    {4, 4, "INTG", "", "Численное интегрирование (метод прямоугольников)"},
    {4, 5, "AVGTM", "", "Среднее по времени значение (AVGTM() = INTG()/dT)"},
    {4, 6, "FIRST", "", "Первое прочитанное значение"},
    {4, 7, "LAST", "", "Последнее прочитаннное значение"},
    {4, 8, "SUM", "", "Арифметическая сумма"},
    {4, 9, "CNT", "", "Количество переходов Ноль <--> Не ноль"},
    {4, 10, "CNT0", "", "Количество переходов Не ноль --> Ноль"},
    {4, 11, "CNT1", "", "Количество переходов Ноль --> Не ноль"},
    {4, 12, "TM0", "", "Время (секунды) нахождения в состоянии Ноль"},
    {4, 13, "TM1", "", "Время (секунды) нахождения в состоянии Не ноль"},
    {4, 14, "DIF", "", "Приращение значения"},
    {4, 15, "TM_FIRST", "", "Время первого прочитанного значения"},
    {4, 16, "TM_LAST", "", "Время последнего прочитанного значения"},
    {4, 17, "POINT_CNT", "", "Количество значений"},
    {4, 18, "ROUND", "", "Округление"},
    {4, 19, "PROJ", "", "Проекция (пропорциональное копирование)"},
    {4, 20, "SHARP", "", "Интерполяция на начало интервала по двум точкам"},
    {4, 33, "VALUE", "", "Значение на начало интервала"},
    {4, 34, "FIRST0", "", "Взять значение на начале интервала"},
    // calculation functions
    {5, 21, "LPCALC(@;@)", "", "Вычисление ГН по типовому ГН и опорным точкам"},
    {5, 22, "LPREST(@;@)", "", "Восстановление ГН по исходному ГН и суточной энергии"},
    {5, 23, "LPREST2(@;@)", "", "Восстановление ГН по исходному ГН и суточной мощности"},
    {5, 24, "REPL1(@;@)", "", "(@2!=0) ? @2  : @1"},
    {5, 25, "MASK1(@;@)", "", "(@2!=0) ? 0.0 : @1"},
    {5, 26, "MINCNST(@;koef)", "", "(@1>=koeff) ? @1 : koeff"},
    {5, 27, "MAXCNST(@;koef)", "", "(@1<=koeff) ? @1 : koeff"},
    {5, 28, "MKSTATE(@;@)", "", "Состояние (1/0) по событиям активации (@1) и деактивации (@2)"},
    {5, 29, "LPSHARP(@;@)", "", "Интерполяция на начало интервала по двум точкам и ГН"},
    {5, 30, "LPSHARP2(@;@)", "", "Строгая оценка по опорной точке и ГН"},
    {5, 31, "COUNTER(@;koef)", "", "Счёт с учётом разрядной сетки"},
    {5, 32, "FORMULA(@;@)", "", "Произвольная формула с использованием значений баз.параметров"},
    // parameter kinds
    {6, 0, "Первичная", "", "Полученная с устройства первичная физ.величина"},
    {6, 1, "Препроцессор", "", "Вычисление по алгоритму"},
    {6, 2, "Агрегатирование", "", "Результат агрегатирования базовой величины по оси времени"},
    {6, 3, "Группирование", "", "Алгебраическия сумма нескольких базовых величин"},
    {6, 4, "Селектор", "", "Выбор из совокупности базовых величин согласно timetable"},
    {6, 5, "Ручной ввод", "", "Результат ручного сьема информации"},
    {6, 6, "Ссылка", "", "Ссылка (переадресация) на другой параметр"},
    // driver families
    {7, 1, "PELVAR", "", "Actaris, L&G, Elgama, ElsterA1140/1700, Elvin, газ"},
    {7, 2, "BRUMO", "", "Elster Brumo"},
    {7, 3, "Vedrin", "", "Меркурий 200,230,225(PLC-I)"},
    {7, 4, "OMBEL", "", "Энергия-9 (ОМБЕЛ)"},
    {7, 5, "Sarnot", "", "Облік ЛО-3Т5"},
    {7, 6, "HOLMVAT2", "", "АББ Альфа, ЕвроАльфа"},
    {7, 7, "Zavek", "", "ЦТ5000, ZAVEK-210"},
    {7, 8, "Pekron", "", "сч.имп РегМик СИ1-8; расходомер УВР 011; УСО АКОН"},
    {7, 9, "Dasko", "", "Концентратор Меркурий-225 PLC-II"},
    {7, 10, "DORNIX", "", "Симулятор счётчика Elvin"},
    // device properties
    {8, 1, "DAYH", "", "Час начала контрактных суток"},
    {8, 2, "NPIPE", "", "Кол-во ниток в вычислителе расхода газа"},
    {8, 3, "SOFTVERS", "", "Версия прошивки устройства"},
    {8, 4, "SOFTDATE", "", "Дата прошивки устройства"},
    {8, 5, "PLACE1", "", "Место размещения устройства"},
    {8, 6, "TYPE", "", "Тип устройства"},
    {8, 7, "КоэфТока", "", "Коэффициент трансформатора тока"},
    {8, 8, "КоэфНапр", "", "Коэффициент трансформатора напряжения"},
    {8, 9, "КоэфОбщ", "", "Общий коэффициент трансформации (КТ*КН)"},
    {8, 10, "ОтвЛицо", "", "Контактная информация ответственного лица"},
    {8, 11, "Поверка", "", "Дата очередной поверки (ДД/ММ/ГГГГ)"},
    {0, 0, nullptr, nullptr, nullptr},
};

// The row with Code 0 ends the search, so it has to stay last. FindDimens compares the short names
// with a text that was upper-cased and had its dots turned into asterisks. A short name added here
// therefore has to be upper case and use '*' as its separator, since one written as "kW.h" could
// never match. LongName takes no part in the search and is what gets written to TB_Dim.
const dimens Dimens[] = {
    {212, "Ватт", "ВТ", "W", "WTT"},
    {214, "Киловатт", "КВТ", "KW", "KWT"},
    {215, "Мегаватт", "МВТ", "MW", "MAW"},
    {222, "Вольт", "В", "V", "VLT"},
    {223, "Киловольт", "КВ", "KV", "KVT"},
    {227, "Киловольт-ампер", "КВ*А", "KV*A", "KVA"},
    {228, "Мегавольт-ампер", "МВ*А", "MV*A", "MVA"},
    {230, "Киловар", "КВАР", "KVAR", "KVR"},
    {243, "Ватт-час", "WH", "W*H", "WHR"},
    {245, "Киловатт-час", "КВТ*Ч", "KW*H", "KWH"},
    {246, "Мегаватт-час", "МВТ*Ч", "MW*H", "MWH"},
    {247, "Гигаватт-час", "ГВТ*Ч", "GW*H", "GWH"},
    {260, "Ампер", "А", "A", "AMP"},
    {263, "Ампер-час", "А*Ч", "A*H", "AMH"},
    {271, "Джоуль", "ДЖ", "J", "JOU"},
    {273, "Килоджоуль", "КДЖ", "KJ", "KJO"},
    {274, "Ом", "ОМ", "OHM", "OHM"},
    {280, "Градус Цельсия", "°C", "°C", "CEL"},
    {281, "Градус Фаренгейта", "°F", "°F", "FAN"},
    {290, "Герц", "ГЦ", "HZ", "HTZ"},
    {291, "Килогерц", "КГЦ", "KHZ", "KHZ"},
    {292, "Мегагерц", "МГЦ", "MHZ", "MHZ"},
    {354, "Секунда", "С", "S", "SEC"},
    {355, "Минута", "МИН", "MIN", "MIN"},
    {356, "Час", "Ч", "H", "HUR"},
    {359, "Сутки", "СУТ", "D", "DAY"},
    {744, "Процент", "%", "%", "%"},
    {1001, "Вар", "ВАР", "VA", "VAR"},
    {1002, "Вар-час", "VARH", "VAR*H", "VHR"},
    {1003, "Килоампер", "KA", "KA", "KAM"},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Finds a row by its short code within one Part, ignoring case. The result points into the
// constant table, so the caller must not free it. NULL means a null argument or no match.
const tbstrings* SeekStringsBySName(int part, const char* sname) {
  if (!sname) return nullptr;
  // Rows with an empty SName are passed over, so an empty sname finds nothing. The first hit in
  // table order wins: in Part 2 "ZMD" stands for both TextId 13 and 14, and the search returns 13.
  for (const tbstrings* s = TBStrings; s->Part; ++s)
    if (s->Part == part && s->SName && *s->SName && Cp1251StrICmp(s->SName, sname) == 0) return s;
  return nullptr;
}

// Recognises a unit by any of its three short names, after bringing the text to the spelling of
// the table. For example "kW.h" becomes "KW*H" and gives the row with Code 245. Because case is
// dropped, "mW" and "MW" both end at the megawatt row, Code 215.
const dimens* FindDimens(const char* unitName) {
  if (!unitName) return nullptr;
  // Works on a copy because the caller's text is constant and both steps below change it. Text
  // past 63 bytes is cut off, which cannot turn it into a match, as the short names in the table
  // are far shorter.
  char name[64];
  std::snprintf(name, sizeof name, "%s", unitName);
  Cp1251StrUpper(name);
  for (char* p = name; *p; ++p)
    if (*p == '.') *p = '*';
  // The comparison is exact, so blanks around the unit name prevent a match. A text that fits
  // several rows gives the first one.
  for (const dimens* d = Dimens; d->Code; ++d)
    if (std::strcmp(d->Name1, name) == 0 || std::strcmp(d->Name2, name) == 0 || std::strcmp(d->Name3, name) == 0)
      return d;
  return nullptr;
}

// Brings three database tables in line with the built-in ones: TB_Strings and TB_Reactions get
// missing rows inserted and existing rows updated, while TB_Dim only has its existing rows
// completed. The result is 1 in every case, including a null db, a failed Open and a caught
// exception, so callers cannot learn from it whether anything was written.
int TBStringsUpdate(tesmora* db) {
  if (!db) return 1;
  // The caller's throw setting is saved here and put back at the end. With throwing off, a failed
  // statement shows up as a false result, which lets the loops skip one row and carry on with the
  // next.
  const int throws = db->Throws();
  db->SetThrow(0);
  try {
    if (db->Open("TesmoraCNF")) {
      for (const tbstrings* s = TBStrings; s->Part; ++s) {
        // Both texts are quoted once and used by the UPDATE and the INSERT alike. The format
        // strings below have no quotes around %s, so a text passed without SqlQuote would break
        // the statement.
        const std::string name = SqlQuote(s->Name), comment = SqlQuote(s->Comment);
        // The UPDATE goes first and its row count tells whether the row exists, which saves a
        // separate SELECT. When the statement itself fails, the row is skipped, because a count
        // left by a failed statement says nothing about whether an INSERT is needed.
        if (!db->Execute("UPDATE TB_Strings SET Name=%s,Comment=%s WHERE Part=%d AND TextId=%d", name.c_str(),
                         comment.c_str(), s->Part, s->TextId))
          continue;
        // Block() is tested before use, and without it no INSERT is attempted. A count of 0 means
        // that no row had this Part and TextId.
        if (db->Block() && db->Block()->rowCount == 0)
          db->Execute("INSERT INTO TB_Strings(Part,TextId,Name,Comment) VALUES(%d,%d,%s,%s)", s->Part, s->TextId,
                      name.c_str(), comment.c_str());
      }
      // TbR ends at the entry whose ReactId is 0, in the same way as TBStrings ends at Part 0.
      for (const tbr* r = TbR; r->ReactId; ++r) {
        const std::string name = SqlQuote(r->Name);
        if (!db->Execute("SELECT ReactId FROM TB_Reactions WHERE ReactId=%d", static_cast<int>(r->ReactId))) continue;
        // Fetch() returns 0 when it delivered a row, so this branch handles a reaction that is
        // already stored. It refreshes Name and EvType only. RFlags and AlrId are written on
        // insert alone, so values changed in the database survive later updates.
        if (db->Fetch() == 0)
          db->Execute("UPDATE TB_Reactions SET Name=%s,EvType=%d WHERE ReactId=%d", name.c_str(), r->EvType,
                      static_cast<int>(r->ReactId));
        else
          db->Execute("INSERT INTO TB_Reactions(ReactId,Name,EvType,RFlags,AlrId) VALUES(%d,%s,%d,%d,%d)",
                      static_cast<int>(r->ReactId), name.c_str(), r->EvType, static_cast<int>(r->RFlags), r->AlrId);
      }
      // All units are read into memory before the first UPDATE. The updates run through the same
      // db object, and executing one inside the fetch loop would disturb the result set still
      // being read.
      std::vector<std::pair<int, std::string>> dims;
      if (db->Execute("SELECT DimId,Name FROM TB_Dim WHERE DimId>0"))
        while (db->Fetch() == 0) {
          const int id = db->GetInt(1);
          std::string name = db->GetString(2);
          // Names are limited to 27 bytes. No short name in Dimens is that long, so a shortened
          // name finds no match and its row stays as it is.
          if (name.size() > 27) name.resize(27);
          dims.emplace_back(id, name);
        }
      // Units that FindDimens does not recognise keep their Code and LongName. Name is never
      // changed, so the same row is found again on the next run.
      for (const auto& [id, name] : dims)
        if (const dimens* d = FindDimens(name.c_str()))
          db->Execute("UPDATE TB_Dim SET Code=%d,LongName=%s WHERE DimId=%d", d->Code, SqlQuote(d->LongName).c_str(),
                      id);
    }
  } catch (const std::exception& e) {
    // An exception ends the whole update at that point: statements already executed are not undone
    // here, and the remaining tables are left for the next call.
    DebugMsg("TBStringsUpdate(): %s", e.what());
  }
  // Reached after both normal completion and a caught std::exception, so the caller gets its own
  // throw setting back either way.
  db->SetThrow(throws);
  return 1;
}
