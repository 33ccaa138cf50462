// Error kinds of the configuration store. Recognise them with
// err.As<ConfigParseError>() and the like.
#pragma once

#include <string>

#include "common/errors/errors.h"

namespace jorv::configstore {

// The text in double quotes, with quotes, backslashes and non-printable
// characters escaped (how keys appear in messages).
std::string Quote(std::string_view s);

// "While parsing config: <parser's message>"
class ConfigParseError final : public errors::ErrorBase {
 public:
  explicit ConfigParseError(errors::Error err) : err_(std::move(err)) {}
  std::string Message() const override { return "While parsing config: " + err_.Message(); }
  const errors::Error* Cause() const override { return &err_; }

 private:
  errors::Error err_;
};

// "While marshaling config: <encoder's or writer's message>"
class ConfigMarshalError final : public errors::ErrorBase {
 public:
  explicit ConfigMarshalError(errors::Error err) : err_(std::move(err)) {}
  std::string Message() const override { return "While marshaling config: " + err_.Message(); }
  const errors::Error* Cause() const override { return &err_; }

 private:
  errors::Error err_;
};

// "Unsupported Config Type "<type>""
class UnsupportedConfigError final : public errors::ErrorBase {
 public:
  explicit UnsupportedConfigError(std::string type) : type_(std::move(type)) {}
  std::string Message() const override { return "Unsupported Config Type " + Quote(type_); }
  const std::string& type() const { return type_; }

 private:
  std::string type_;
};

// "Config File "<name>" Not Found in "[<dir> <dir>]""
class ConfigFileNotFoundError final : public errors::ErrorBase {
 public:
  ConfigFileNotFoundError(std::string name, std::string locations)
      : name_(std::move(name)), locations_(std::move(locations)) {}
  std::string Message() const override {
    return "Config File " + Quote(name_) + " Not Found in " + Quote(locations_);
  }
  const std::string& name() const { return name_; }
  const std::string& locations() const { return locations_; }

 private:
  std::string name_;
  std::string locations_;
};

// An operating-system error on a path: "<op> <path>: <system message>", the
// message in small letters ("open x: no such file or directory").
class PathError final : public errors::ErrorBase {
 public:
  PathError(std::string op, std::string path, int err)
      : op_(std::move(op)), path_(std::move(path)), errno_(err) {}
  std::string Message() const override;
  int Errno() const { return errno_; }
  const std::string& path() const { return path_; }

 private:
  std::string op_;
  std::string path_;
  int errno_;
};

}  // namespace jorv::configstore
