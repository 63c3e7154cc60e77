// The libarchive functions quodra calls, opened on first use
// (platform/lazy/library.h).
#include <archive.h>
#include <archive_entry.h>

#include "platform/lazy/library.h"

namespace {

// constinit requires constant initialization, so this object is fully built before any dynamic
// initializer runs, and code running in another translation unit's static constructors never finds
// it unconstructed. It names the shared library by its versioned file name, libarchive.so.13; the
// program does not link against libarchive itself.
constinit quodra::platform::lazy::Library kArchive("libarchive.so.13");

}  // namespace

// Each line names the library object, the return type, the function's name, its parameter list
// copied from archive.h or archive_entry.h (included above) with parameters named a0, a1 and on,
// and finally those same names in order as the call's argument list. A function taking nothing has
// empty parentheses in both. Adding a libarchive call means adding one such line with the header's
// exact types.
QUODRA_LAZY_CALL(kArchive, void, archive_entry_copy_stat, (struct archive_entry * a0, const struct stat * a1), (a0, a1))
QUODRA_LAZY_CALL(kArchive, mode_t, archive_entry_filetype, (struct archive_entry * a0), (a0))
QUODRA_LAZY_CALL(kArchive, void, archive_entry_free, (struct archive_entry * a0), (a0))
QUODRA_LAZY_CALL(kArchive, const char *, archive_entry_hardlink, (struct archive_entry * a0), (a0))
QUODRA_LAZY_CALL(kArchive, mode_t, archive_entry_mode, (struct archive_entry * a0), (a0))
QUODRA_LAZY_CALL(kArchive, struct archive_entry *, archive_entry_new, (), ())
QUODRA_LAZY_CALL(kArchive, const char *, archive_entry_pathname, (struct archive_entry * a0), (a0))
QUODRA_LAZY_CALL(kArchive, void, archive_entry_set_gname, (struct archive_entry * a0, const char * a1), (a0, a1))
QUODRA_LAZY_CALL(kArchive, void, archive_entry_set_pathname, (struct archive_entry * a0, const char * a1), (a0, a1))
QUODRA_LAZY_CALL(kArchive, void, archive_entry_set_uname, (struct archive_entry * a0, const char * a1), (a0, a1))
QUODRA_LAZY_CALL(kArchive, la_int64_t, archive_entry_size, (struct archive_entry * a0), (a0))
QUODRA_LAZY_CALL(kArchive, int, archive_entry_size_is_set, (struct archive_entry * a0), (a0))
QUODRA_LAZY_CALL(kArchive, const char *, archive_entry_symlink, (struct archive_entry * a0), (a0))
QUODRA_LAZY_CALL(kArchive, const char *, archive_error_string, (struct archive * a0), (a0))
QUODRA_LAZY_CALL(kArchive, int, archive_filter_code, (struct archive * a0, int a1), (a0, a1))
QUODRA_LAZY_CALL(kArchive, int, archive_filter_count, (struct archive * a0), (a0))
QUODRA_LAZY_CALL(kArchive, la_ssize_t, archive_read_data, (struct archive * a0, void * a1, size_t a2), (a0, a1, a2))
QUODRA_LAZY_CALL(kArchive, int, archive_read_free, (struct archive * a0), (a0))
QUODRA_LAZY_CALL(kArchive, struct archive *, archive_read_new, (), ())
QUODRA_LAZY_CALL(kArchive, int, archive_read_next_header, (struct archive * a0, struct archive_entry ** a1), (a0, a1))
QUODRA_LAZY_CALL(kArchive, int, archive_read_open_fd, (struct archive * a0, int a1, size_t a2), (a0, a1, a2))
QUODRA_LAZY_CALL(kArchive, int, archive_read_support_filter_gzip, (struct archive * a0), (a0))
QUODRA_LAZY_CALL(kArchive, int, archive_read_support_format_empty, (struct archive * a0), (a0))
QUODRA_LAZY_CALL(kArchive, int, archive_read_support_format_tar, (struct archive * a0), (a0))
QUODRA_LAZY_CALL(kArchive, int, archive_write_add_filter_gzip, (struct archive * a0), (a0))
QUODRA_LAZY_CALL(kArchive, int, archive_write_close, (struct archive * a0), (a0))
QUODRA_LAZY_CALL(kArchive, la_ssize_t, archive_write_data, (struct archive * a0, const void * a1, size_t a2), (a0, a1, a2))
QUODRA_LAZY_CALL(kArchive, int, archive_write_free, (struct archive * a0), (a0))
QUODRA_LAZY_CALL(kArchive, int, archive_write_header, (struct archive * a0, struct archive_entry * a1), (a0, a1))
QUODRA_LAZY_CALL(kArchive, struct archive *, archive_write_new, (), ())
QUODRA_LAZY_CALL(kArchive, int, archive_write_open_filename, (struct archive * a0, const char *a1), (a0, a1))
QUODRA_LAZY_CALL(kArchive, int, archive_write_set_format_pax_restricted, (struct archive * a0), (a0))
