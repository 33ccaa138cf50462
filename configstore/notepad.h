// Notepad: the store's levelled note logger. Notes at error level and above
// go to standard output as "ERROR yyyy/mm/dd hh:mm:ss <elements>"; lower
// levels are dropped (their log is discarded).
//
// Thread-safe: each note is written with one call.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace jorv::configstore {

class Notepad {
 public:
  enum class Level { Trace, Debug, Info, Warn, Error, Critical, Fatal };

  // Elements are joined by single blanks.
  void Note(Level level, std::initializer_list<std::string_view> elements) const;
  void Debug(std::initializer_list<std::string_view> e) const { Note(Level::Debug, e); }
  void Info(std::initializer_list<std::string_view> e) const { Note(Level::Info, e); }
  void Error(std::initializer_list<std::string_view> e) const { Note(Level::Error, e); }

 private:
  Level stdoutThreshold_ = Level::Error;
};

}  // namespace jorv::configstore
