// Where a job's answer goes: what the OUTPUT name points at, as the shell
// means it. Links are followed to their target; a pipe, FIFO, terminal or
// other device gets the answer as a stream; a regular file (or none yet) is
// written beside it, unseen, and replaces it whole only once committed, so
// a job that fails or is killed leaves it as it was.
#pragma once

#include <string>
#include <string_view>

class zelxml;

class XmlAnswer {
 public:
  // Looks at what `name` points at and opens what the answer is written to.
  // Throws the reason when no answer can go there.
  explicit XmlAnswer(std::string name);
  // An answer not committed is dropped.
  ~XmlAnswer();
  XmlAnswer(const XmlAnswer&) = delete;
  XmlAnswer& operator=(const XmlAnswer&) = delete;

  // The name as given.
  const std::string& Name() const { return name_; }
  // The answer goes into a stream, not a file of its own.
  bool Stream() const { return stream_; }
  // Appends to the answer; throws the reason when it can't.
  void Write(std::string_view bytes);
  // Writes the document as a file holds it (indented UTF-8).
  void Write(zelxml& doc);
  // Puts the answer in place of the target; throws the reason when it can't.
  void Commit();

 private:
  [[noreturn]] void Fail(const char* what, int err) const;

  std::string name_;
  std::string target_;  // the file the links lead to
  bool stream_ = false;
  bool existed_ = false;
  unsigned mode_ = 0;   // the replaced file's permissions
  int fd_ = -1;
  std::string named_;   // the unseen file's name, while it has one
};
