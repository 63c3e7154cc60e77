/*
 * Implements the fmt command's file collection, formatting and write-back. The Run lambda fills in
 * the default mode and the default path ".", then RunFmt collects files through collectFiles
 * (which uses Walk for directories), formats each with formatFile, and either lists, diffs or
 * writes them with writeFile. Per-file failures are logged and counted while the loop continues; a
 * non-zero count fails the run before any --check verdict is given.
 */
#include "cli/commands/fmt.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "base/file.h"
#include "base/path.h"
#include "cli/entry.h"
#include "platform/hcl/format.h"
#include "platform/hcl/parser.h"

namespace quodra::cli::commands {

namespace fs = std::filesystem;
using base::Error;

namespace {

struct FmtOptions {
  bool recursive = false;
  bool check = false;
  bool diff = false;
  bool write = false;
  bool list = false;
};

// Produces messages of the form "open PATH: reason".
Error WalkError(const std::string& path, const std::error_code& ec) {
  return Error::Format("open {}: {}", path, ec.message());
}

// Appends the files of `dir` (entered already) and of the directories below
// it that the walk enters.
Error Walk(const std::string& dir, bool recursive, const FileFilter& take, std::vector<std::string>& out) {
  // The error_code overloads are used throughout, so a filesystem failure becomes a returned Error
  // instead of an exception.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return WalkError(dir, ec);
  struct Entry {
    std::string name;
    bool isDir;
  };
  std::vector<Entry> entries;
  // An error raised by increment is caught by the check after the loop.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // The entry itself, never what a symbolic link points at.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return WalkError(it->path().string(), ec);
    const bool isDir = fs::is_directory(st);
    entries.push_back({it->path().filename().string(), isDir});
  }
  if (ec) return WalkError(dir, ec);
  // Entries are sorted bytewise by name before any recursion, so the output order does not depend
  // on the order the directory yields its entries.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (const Entry& e : entries) {
    // The iterator never yields "." or "..", so names are non-empty here. A dot-named file or
    // directory is skipped at every depth.
    if (e.name.front() == '.') continue;
    const std::string path = base::JoinPath(dir, e.name);
    if (e.isDir) {
      // "vendor" and "node_modules" are skipped at any depth, not only at the top.
      if (!recursive || e.name == "vendor" || e.name == "node_modules") continue;
      if (Error err = Walk(path, recursive, take, out)) return err;
      continue;
    }
    if (take(path)) out.push_back(path);
  }
  return {};
}

// Reports its failure through `err` rather than a return value. It re-reads the file to compare
// and prints sizes only, with no line-by-line hunks; the two header lines are printed before the
// comparison.
void ShowDiff(std::ostream& out, const std::string& path, const std::string& formatted, Error& err) {
  auto original = base::ReadFile(path);
  if (!original.ok()) {
    err = Error::Wrap(original.error(), "failed to read original file");
    return;
  }
  fmt::print(out, "--- {} (original)\n", path);
  fmt::print(out, "+++ {} (formatted)\n", path);
  if (*original == formatted) {
    fmt::print(out, "No changes needed\n");
    return;
  }
  fmt::print(out, "@@ File would be reformatted @@\n");
  fmt::print(out, "Original size: {} bytes\n", original->size());
  fmt::print(out, "Formatted size: {} bytes\n", formatted.size());
}

Error RunFmt(log::RunLogger* logger, std::ostream& out, const std::vector<std::string>& paths,
             const FmtOptions& o) {
  auto collected = collectFiles(paths, o.recursive);
  if (!collected.ok()) return Error::Wrap(collected.error(), "failed to collect files");
  const std::vector<std::string>& files = *collected;
  if (files.empty()) {
    if (logger) logger->Info("No HCL or Quodra files found");
    return {};
  }

  // Counts per-file failures, whether from formatting, the diff or the write; any one of them
  // makes the whole run fail after every file has been tried.
  int errors = 0;
  std::vector<std::string> needFormatting;
  for (const std::string& file : files) {
    if (logger) logger->Debug("Processing file", {{"file", file}});
    auto formatted = formatFile(file);
    if (!formatted.ok()) {
      if (logger) logger->Error(fmt::format("Failed to format file file={} error={}", file, formatted.error()));
      ++errors;
      continue;
    }
    if (!formatted->changed) {
      if (logger) logger->Debug("File already formatted", {{"file", file}});
      continue;
    }
    needFormatting.push_back(file);
    // The modes are tried in the order list, diff, write, and only the first that is on acts. With
    // only --check set, write stays off, so a changed file is merely recorded.
    if (o.list) {
      fmt::print(out, "{}\n", file);
    } else if (o.diff) {
      Error err;
      ShowDiff(out, file, formatted->bytes, err);
      if (err) {
        if (logger) logger->Error(fmt::format("Failed to show diff file={} error={}", file, err));
        ++errors;
      }
    } else if (o.write) {
      if (Error err = writeFile(file, formatted->bytes)) {
        if (logger) logger->Error(fmt::format("Failed to write formatted file file={} error={}", file, err));
        ++errors;
      } else if (logger) {
        logger->Info("Formatted file", {{"file", file}});
      }
    }
  }

  // Errors take precedence: a run with failures never reaches the --check verdict or a summary
  // line.
  if (errors > 0) return Error::Format("encountered {} errors during formatting", errors);
  if (o.check) {
    if (!needFormatting.empty()) {
      for (const std::string& file : needFormatting) fmt::print(out, "File needs formatting: {}\n", file);
      out.flush();
      return Error::Coded(std::string(kExitStatusTwo),
                          fmt::format("{} files need formatting", needFormatting.size()));
    }
    fmt::print(out, "All files are properly formatted ({} files checked)\n", files.size());
    return {};
  }
  // --list and --diff end without a summary line, since their output has already been printed per
  // file.
  if (o.list || o.diff) return {};
  if (needFormatting.empty()) {
    fmt::print(out, "All files already formatted ({} files checked)\n", files.size());
  } else {
    fmt::print(out, "Formatted {} files\n", needFormatting.size());
  }
  return {};
}

}  // namespace

bool isFormattableFile(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // Example: "dir.v2/README" has its last dot before the last slash and is rejected, while
  // "Main.QD" lowercases to ".qd" and is accepted.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string ext = path.substr(dot);
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".qd" || ext == ".hcl";
}

base::Result<std::vector<std::string>> walkProjectTree(const std::string& dir, bool recursive, const FileFilter& take) {
  std::vector<std::string> out;
  if (Error err = Walk(dir, recursive, take, out)) return err;
  return out;
}

base::Result<std::vector<std::string>> collectFromDirectory(const std::string& dir, bool recursive) {
  return walkProjectTree(dir, recursive, isFormattableFile);
}

base::Result<std::vector<std::string>> collectFiles(const std::vector<std::string>& paths, bool recursive) {
  std::vector<std::string> files;
  for (const std::string& path : paths) {
    struct stat st {};
    // The path text is checked before stat is called; its error is reported under the same "failed
    // to stat" prefix.
    if (Error err = base::CheckPathText(path)) return Error::Wrapf(err, "failed to stat {}", path);
    // stat follows symbolic links, so a link named as an argument is classified by its target.
    if (::stat(path.c_str(), &st) != 0) {
      return Error::Format("failed to stat {}: stat {}: {}", path, path, std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) {
      auto found = collectFromDirectory(path, recursive);
      if (!found.ok()) return found.error();
      files.insert(files.end(), found->begin(), found->end());
    } else if (isFormattableFile(path)) {
      files.push_back(path);
    }
  }
  return files;
}

base::Result<FormattedFile> formatFile(const std::string& path) {
  auto src = base::ReadFile(path);
  if (!src.ok()) return Error::Wrap(src.error(), "failed to read file");
  platform::hcl::Diagnostics diags;
  (void)platform::hcl::ParseConfig(*src, path, diags);
  if (diags.HasErrors()) return Error::Format("failed to parse HCL: {}", diags.Text());
  FormattedFile result;
  result.bytes = platform::hcl::Format(*src);
  // A file whose formatted bytes equal its own is reported as unchanged and is never rewritten.
  result.changed = result.bytes != *src;
  return result;
}

Error writeFile(const std::string& path, const std::string& formatted) {
  // The target of a symbolic link is rewritten in its own directory, so
  // the link itself stays.
  auto real = base::RealPath(path);
  if (!real.ok()) return Error::Wrap(real.error(), "failed to stat file");
  struct stat st {};
  // stat runs on the resolved path, while the error message names the path as it was given.
  if (::stat(real->c_str(), &st) != 0) {
    return Error::Format("failed to stat file: stat {}: {}", path, std::strerror(errno));
  }
  // The mask keeps the permission bits together with the setuid, setgid and sticky bits of the
  // target.
  return Error::Wrap(base::WriteFileAtomic(*real, formatted, st.st_mode & 07777), "failed to write file");
}

std::unique_ptr<platform::cli::Command> NewFmtCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<platform::cli::Command>("fmt [files...]");
  cmd->Short = "Format HCL and Quodra configuration files";
  cmd->Long =
      "Format HCL (.hcl) and Quodra (.qd) configuration files into the canonical layout.\n\n"
      "Without arguments the files directly in the current directory are formatted;\n"
      "each argument names a file or a directory. With --recursive, subdirectories\n"
      "are formatted too, except hidden ones, vendor and node_modules.\n\n"
      "Flags:\n"
      "  --check   report files that need formatting, change nothing (exit 2 if any)\n"
      "  --diff    show which files would change and their sizes\n"
      "  --list    list the files that would be formatted\n"
      "  --write   write the formatted files (the default)\n\n"
      "Examples:\n"
      "  quodra fmt\n"
      "  quodra fmt -r\n"
      "  quodra fmt --check -r\n"
      "  quodra fmt main.qd modules/\n\n"
      "Exit codes:\n"
      "  0  nothing needed formatting, or all files were formatted\n"
      "  1  an error occurred\n"
      "  2  files need formatting (with --check)";
  cmd->Args = platform::cli::ArbitraryArgs();
  auto opts = std::make_shared<FmtOptions>();
  cmd->Flags().BoolVar(&opts->recursive, "recursive", "r", false, "format files in subdirectories recursively");
  cmd->Flags().BoolVar(&opts->check, "check", "", false, "check if files are formatted (exit 2 if not)");
  cmd->Flags().BoolVar(&opts->diff, "diff", "", false, "show formatting differences without making changes");
  cmd->Flags().BoolVar(&opts->write, "write", "", false, "write result to file (default behavior)");
  cmd->Flags().BoolVar(&opts->list, "list", "", false, "list files that would be formatted");
  cmd->Run = [opts, logger](platform::cli::Command& c, const std::vector<std::string>& args) -> Error {
    // Works on a copy, so defaulting `write` in one run does not leak into the shared options for
    // a later one.
    FmtOptions o = *opts;
    if (!o.check && !o.diff && !o.list) o.write = true;
    std::vector<std::string> paths = args;
    // Without arguments, the current directory is processed, non-recursively unless -r is given.
    if (paths.empty()) paths.push_back(".");
    return RunFmt(logger, c.OutOrStdout(), paths, o);
  };
  return cmd;
}

}  // namespace quodra::cli::commands
