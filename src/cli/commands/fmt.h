// The `fmt` command: rewrites `.qd` and `.hcl` files into the canonical
// layout, or reports which ones would change.
//
// Files are collected from the arguments (a directory gives the files
// directly inside it, or with --recursive the whole tree below it but for
// dot-named entries, "vendor" and "node_modules"), each parsed and
// formatted; a file that fails is logged and counted while the others are
// still handled. The first mode that is on acts on a changed file: --list
// prints it, --diff reports its sizes, --write replaces it. With --check a
// run that found files needing formatting (and no error) returns an error
// coded kExitStatusTwo, which the entry sequence turns into exit status 2.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "log/run_log.h"
#include "platform/cli/command.h"

namespace quodra::cli::commands {

std::unique_ptr<platform::cli::Command> NewFmtCommand(log::RunLogger* logger);

// The files to process, in argument order: a formattable file named as an
// argument (whatever its name), and the files of each named directory.
// Duplicates are kept. Errors: "failed to stat PATH: ..." and the walk's
// error.
base::Result<std::vector<std::string>> collectFiles(const std::vector<std::string>& paths,
                                                    bool recursive);

// The formattable files below `dir` in depth-first, byte order of names.
// Below `dir`, dot-named entries are passed over; "vendor" and
// "node_modules" (and, without `recursive`, every directory) are not
// entered. Symbolic links are taken by name and never followed. A
// directory that cannot be read ends the walk with its error.
base::Result<std::vector<std::string>> collectFromDirectory(const std::string& dir, bool recursive);

// Whether a file met by the walk (given by its path) is taken.
using FileFilter = std::function<bool(const std::string& path)>;
// The walk of collectFromDirectory, taking the files that `take` accepts.
base::Result<std::vector<std::string>> walkProjectTree(const std::string& dir, bool recursive, const FileFilter& take);

// True when the extension after the last "." of the base name is ".qd" or
// ".hcl", in any letter case.
bool isFormattableFile(const std::string& path);

struct FormattedFile {
  std::string bytes;
  bool changed = false;  // the bytes differ from the file's
};

// Reads and parses the file (through a symbolic link), then formats its
// original bytes. Errors: "failed to read file: ...", "failed to parse HCL:
// DIAGNOSTICS".
base::Result<FormattedFile> formatFile(const std::string& path);

// Replaces the file's content atomically, keeping its mode; a symbolic link
// stays a link and its target is rewritten. Errors: "failed to stat file:
// ...", "failed to write file: ...".
base::Error writeFile(const std::string& path, const std::string& formatted);

}  // namespace quodra::cli::commands
