#pragma once
// The output file. A named file is written under a temporary name in its
// own directory and renamed to its name only when the export has succeeded,
// so that it either holds a whole export or is left as it was. The
// temporary file is removed on any failure, and on SIGINT, SIGTERM or
// SIGHUP. Standard output ("-") and files that are not regular files (a
// pipe, /dev/null) are written directly. The bytes go through a buffer of
// its own to the file descriptor, so that a write the system refuses is
// reported with the system's reason (a full disk, a file size limit).
// A file named NAME.gz or NAME.zst is compressed on the way (see
// compression.h), so its guarantees hold for the compressed bytes.
// Several outputs may be open at once (the parts of a sample): they are
// opened and committed on one thread, and written on any, one thread each.
#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "pi0hepmc/compression.h"

namespace pi0hepmc {

class CompressingBuffer;

class OutputFile {
 public:
  // Opens the output; throws ExportError naming `path`.
  explicit OutputFile(const std::string& path);
  // Removes the temporary file of an output that was not committed.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // The stream to write to; its buffer is made on the first call, so that
  // outputs opened ahead hold no buffer until they are written.
  std::ostream& stream();
  // The name to quote in messages: the path, or "standard output".
  const std::string& name() const { return name_; }

  // Throws ExportError when a write has failed, with the system's reason.
  void check() const;

  // Flushes, closes and gives the buffer back; the file keeps its temporary
  // name until commit(). Throws ExportError when anything could not be
  // written; the temporary file is then removed by the destructor. May run
  // on the thread that wrote the output.
  void close();

  // Closes (if not closed yet); a named regular file gets its name now.
  // Throws ExportError when anything could not be written.
  void commit();

  // Removes the file of an output that was committed: the export it belongs
  // to failed after it had its name.
  void withdraw();

  // As commit(), keeping the file the name held before (if any) under a
  // name of its own beside it, so that restore() can put it back; the
  // termination signals must be blocked until restore() or forget().
  void commit_keeping_previous();
  // Undoes commit_keeping_previous(): the file the name held before gets
  // its name back (this output's file is removed), or, with none before,
  // this output's file is removed.
  void restore();
  // Removes the file the name held before.
  void forget_previous();

  // Room for `count` temporary files at once; call before opening them.
  static void expect_outputs(size_t count);

  // Device and inode of the file that `path` names now, if any: the output
  // must not replace one of the run files it reads.
  static bool existing_identity(const std::string& path, std::pair<dev_t, ino_t>& identity);

 private:
  class Buffer;
  void open_temporary(const std::string& path, bool exists, const struct stat& info);
  [[noreturn]] void fail(int error);
  void discard();
  void close_descriptor();
  [[noreturn]] void fail_writing() const;
  bool write_failed() const;

  std::string name_;
  std::string final_path_;
  std::string temporary_path_;
  int fd_ = -1;
  bool owns_fd_ = false;
  Compression compression_ = Compression::kNone;
  std::unique_ptr<Buffer> buffer_;
  std::unique_ptr<CompressingBuffer> compressor_;  // between the stream and buffer_, if any
  std::unique_ptr<std::ostream> stream_;
  bool committed_ = false;
  bool closed_ = false;
  std::string previous_path_;  // the file the name held before, kept by commit_keeping_previous
  size_t slot_ = 0;            // of the temporary name, for the signal handler
};

}  // namespace pi0hepmc
