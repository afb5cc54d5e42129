// Where a job's answer goes: what the OUTPUT name points at, as the shell
// means it. Links are followed to their target; a pipe, FIFO, terminal or
// other device gets the answer as a stream; a regular file (or none yet) is
// written beside it, unseen, and replaces it whole only once committed, so
// a job that fails or is killed leaves it as it was. The replacing file
// keeps the owner, group and permissions of the old one; a file of several
// names (hard links), or one whose owner or group a new file cannot be
// given, is written over in place once the answer is complete. A
// descriptor of this process (/dev/fd/N) is an answer's target only when
// the process was handed it at its start. An answer that holds secrets is
// its owner's only (0600): a new file is made so, a file it replaces or
// writes into, or a regular file behind a descriptor, is narrowed to its
// owner's bits of its mode first, never left wider.
#pragma once

#include <string>
#include <string_view>

class zelxml;

// Whether `path`, its links followed, names one of this process's own
// descriptors (/dev/stdin, /dev/fd/N, /proc/self/fd/N) that the process was
// not handed at its start: one the program opened for itself, or a number
// that was closed and taken again.
bool UnhandedDescriptor(const std::string& path);

// Whether the answer of `action` holds every device string, passwords
// included: a configuration save (1) and a dump (4).
inline bool XmlAnswerHoldsSecrets(int action) { return action == 1 || action == 4; }

class XmlAnswer {
 public:
  // Looks at what `name` points at and opens what the answer is written to.
  // Throws the reason when no answer can go there. With `streamOnly`, a
  // file (or no file yet) is only looked at: nothing is opened for it and
  // the answer can't be written (Stream() is false).
  // With `secret`, the answer is its owner's only (see above).
  explicit XmlAnswer(std::string name, bool streamOnly = false, bool secret = false);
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
  void CopyInPlace();
  // Narrows the file behind `fd` to its owner's bits, when the answer holds secrets.
  void Narrow(int fd, unsigned mode) const;

  std::string name_;
  std::string target_;  // the file the links lead to
  bool secret_ = false;
  bool stream_ = false;
  bool existed_ = false;
  unsigned mode_ = 0;   // the replaced file's permissions
  unsigned uid_ = 0, gid_ = 0;  // and its owner and group
  bool inPlace_ = false;  // written over in place, not replaced
  int fd_ = -1;
  std::string named_;   // the unseen file's name, while it has one
};
