// The tool's own messages: one line on standard error, naming the file it
// is about (the input, or the output for the output's faults). Every line
// the run prints on standard error, the library's included, goes through
// one reporter: written whole, one at a time, after the progress line is
// cleared, so that lines from several threads never mix.
#ifndef QUORBEL_MESSAGES_H
#define QUORBEL_MESSAGES_H

#include <cstdarg>
#include <cstdio>
#include <string>

namespace quorbel {

// The name and the system's text for an error, alone.
constexpr const char *msg_system = "%s: %s\n";
// The input cannot be opened, as the library's own open says it.
constexpr const char *msg_cannotopen = "TIFFOpen: %s: %s.\n";
constexpr const char *msg_threadfailed = "quorbel: a thread of the conversion failed.\n";
// The last words of a run that cannot go on (std::terminate).
constexpr const char *msg_cannotgoon = "quorbel: Not enough memory or other resources to go on.\n";
constexpr const char *msg_notpalette = "%s: Expecting a palette image.\n";
constexpr const char *msg_nocolormap = "%s: No colormap (not a valid palette image).\n";
constexpr const char *msg_not8bit = "%s: Sorry, can only handle 8-bit images.\n";
constexpr const char *msg_notonesample = "%s: Sorry, can only handle one sample per pixel.\n";
constexpr const char *msg_samefile = "%s: Input and output are the same file.\n";
constexpr const char *msg_directory = "%s: Is a directory, not a TIFF file.\n";
constexpr const char *msg_cannotread = "%s: Cannot read: %s\n";
constexpr const char *msg_cannotspool = "%s: Cannot keep it in a temporary file in %s: %s\n";
constexpr const char *msg_rowsize = "%s: Row size does not match the image width.\n";
constexpr const char *msg_memory = "%s: Not enough memory for the image's strips.\n";
constexpr const char *msg_nodecoder = "%s: Sorry, this libtiff cannot decode compression %u.\n";
constexpr const char *msg_noencoder = "%s: Sorry, this libtiff cannot encode compression %u.\n";
constexpr const char *msg_refused = "%s: The output's compression settings were refused.\n";
// A codec's largest block, with the one option that makes the blocks fit:
// smaller tiles, tiles for strips too wide, or strips of fewer rows.
constexpr const char *msg_blockside =
    "%s: %s codes blocks of at most %u pixels a side, and these are %u wide and %u high; %s.\n";
constexpr const char *msg_smallertiles = "-t makes smaller tiles";
constexpr const char *msg_tilesinstead = "-t makes tiles";
constexpr const char *msg_fewerrows = "-r makes strips of fewer rows";
constexpr const char *msg_separate =
    "%s: %s holds the samples of a pixel together: -p separate does not go with it.\n";
constexpr const char *msg_blockmissing = "%s: %s %u is not in the file.\n";
// A block table shorter than the image needs: the table, the entries it
// holds and those needed, what they are entries of, and whose they are
// (the image, or a mask or an overview in directory N).
constexpr const char *msg_shorttable =
    "%s: %s lists %llu of the %llu %s %s needs; the file is broken.\n";
constexpr const char *msg_toomanystrips =
    "%s: The output would have more strips than a TIFF can hold; choose a larger -r.\n";
constexpr const char *msg_toomanytiles =
    "%s: The output would have more tiles than a TIFF can hold; choose larger ones with -t.\n";
constexpr const char *msg_faxoutput =
    "%s: Compression %u (%s) holds only 1-bit images and cannot be kept for RGB output; "
    "choose one with -c.\n";
constexpr const char *msg_cannotcopy =
    "%s: Sorry, a page of compression %u cannot be copied unchanged.\n";
constexpr const char *msg_nextpage = "%s: Directory %u cannot be read.\n";
constexpr const char *msg_nopages =
    "%s: No page: every image is a reduced-resolution image or a mask.\n";
constexpr const char *msg_leftout =
    "%s: Warning, only the first page is converted, leaving out %llu more; -a converts them "
    "all.\n";
constexpr const char *msg_leftoutcog =
    "%s: Warning, only the first page goes into the Cloud Optimized GeoTIFF, leaving out %llu "
    "more.\n";
constexpr const char *msg_unreadable = "%s: The image could not be read to its end.\n";
constexpr const char *msg_zerostrip = "%s: The output would have strips of 0 rows.\n";
constexpr const char *msg_overlimit =
    "%s: The conversion needs %llu MiB of memory, over the limit of %llu MiB; "
    "raise it with -M.\n";
// A file of the run's own in temporarydirectory() (scratchfile.h) cannot be
// made or written: reporterror(name, msg_temporary, err) names the
// directory and how to choose another.
struct temporaryfault {};
constexpr temporaryfault msg_temporary{};
constexpr const char *msg_temporarytext =
    "%s: Cannot write a temporary file: %s (in %s; TMPDIR chooses another directory)\n";
constexpr const char *msg_nottiff = "%s: Not a TIFF file; it seems to be %s.\n";
constexpr const char *msg_nottiffheader = "%s: Not a TIFF file; it does not begin as one does.\n";
constexpr const char *msg_endsinheader = "%s: The file ends within its header; was it cut short?\n";
constexpr const char *msg_endsbeforedirectory =
    "%s: The file ends before directory %u; was it cut short?\n";
constexpr const char *msg_endsindirectory =
    "%s: The file ends within directory %u; was it cut short?\n";
constexpr const char *msg_terminal =
    "quorbel: not writing a TIFF to a terminal; redirect the output or name a file\n";
constexpr const char *msg_cannotcreate = "%s: Cannot create the output: %s\n";
constexpr const char *msg_notemporary = "%s: Cannot create a temporary file in %s: %s\n";
constexpr const char *msg_copyunclaimed =
    "%s: Warning, room for the copy over the existing file cannot be set aside (%s); a full "
    "disk during the copy would leave the file incomplete.\n";
constexpr const char *msg_copyonwrite =
    "%s: Warning, the file system writes the copy over the existing file into new blocks; a "
    "full disk during the copy would leave the file incomplete.\n";
constexpr const char *msg_copyshared =
    "%s: Warning, the existing file shares its blocks with another, so the copy over it takes "
    "new ones; a full disk during the copy would leave the file incomplete.\n";
constexpr const char *msg_copyfailed =
    "%s: Copying the output over the existing file failed part way, leaving it incomplete: %s\n";
// Syncing the output (see destination.h): its data's sync failed before
// it had its name; its directory cannot be opened to sync it, before
// anything is written; or its directory's sync failed once it had its
// name.
constexpr const char *msg_filesync =
    "%s: Cannot sync the output to disk, so it was not put in place: %s\n";
constexpr const char *msg_nosyncdirectory =
    "%s: Cannot open its directory to sync it: %s (--no-sync does without)\n";
constexpr const char *msg_directorysync =
    "%s: In place, but its directory could not be synced, so a power cut may lose it: %s\n";
// A run of many files syncs each directory of its outputs once, at its
// end (directorysyncs.h); a failure there names the directory.
constexpr const char *msg_directoriessync =
    "%s: The outputs are in place, but this directory could not be synced, so a power cut may "
    "lose them: %s\n";
constexpr const char *msg_nomemory = "%s: Not enough memory.\n";
// A missing input, the output's name being an existing TIFF: the library's
// words, and which name comes first.
constexpr const char *msg_swappednames =
    "TIFFOpen: %s: %s; %s, named as the output, is a TIFF: the input is named first.\n";
// Bare in a run of one file; after the file's name in a run of many.
constexpr const char *msg_eightbitcolormap = "Warning, assuming 8-bit colormap.\n";
constexpr const char *msg_nodatanotindex =
    "%s: Warning, the nodata value \"%s\" is not an index of the image; -A makes no pixel "
    "transparent by it.\n";
// A batch's (-d) refusals of the whole run, its progress line and its
// summary's words: "quorbel: N files converted, M failed: a, b".
constexpr const char *msg_batchtostdout =
    "quorbel: -d needs a folder; - (standard output) is not one\n";
constexpr const char *msg_batchfolder = "quorbel: -d %s: %s\n";
constexpr const char *msg_batchfromstdin =
    "quorbel: -d converts files; - (standard input) is not one\n";
constexpr const char *msg_batchnobasename = "quorbel: %s: no file name to give its output\n";
constexpr const char *msg_batchsameoutput = "quorbel: %s and %s would both be written to %s\n";
constexpr const char *msg_batchoutputisinput = "quorbel: %s, the output of %s, is the input %s\n";
constexpr const char *msg_batchprogress = "quorbel: %zu of %zu files, %.1f of %.1f MiB";
constexpr const char *msg_summaryfile = " file converted, ";
constexpr const char *msg_summaryfiles = " files converted, ";
constexpr const char *msg_summaryskipped = " skipped, ";
constexpr const char *msg_summarynonefailed = "none failed";
constexpr const char *msg_summaryfailed = " failed";
// What a file's run did not catch, which fails that file alone.
constexpr const char *msg_uncaught = "%s: %s\n";
// Transparency lost or made up: -A on an input with neither a nodata
// value nor a mask, and tiled output without -A of an input with either.
constexpr const char *msg_alphaopaque =
    "%s: Warning, the input has no nodata value and no mask: -A makes an alpha that is opaque "
    "everywhere.\n";
constexpr const char *msg_opaquewithout = "%s: Warning, without -A %s; -A makes %s transparent.\n";
constexpr const char *msg_nodataopaque = "the nodata value \"%s\" is drawn opaque";
constexpr const char *msg_maskonly = "the mask is kept as a mask image only, not as alpha";
constexpr const char *msg_overviewsize =
    "%s: Warning, the overview in directory %u is not smaller than the image before it; left out.\n";

// Writes `text` whole on standard error, after clearing the progress line.
// Safe from any thread. With `warning`, dropped while warnings are off.
void emit(const std::string &text, bool warning = false);

// The last words of a process that cannot go on: `text` written as it is,
// with no memory taken, after clearing the progress line unless another
// thread is reporting just then.
void emitlast(const char *text) noexcept;

// printf-style, into emit.
[[gnu::format(printf, 1, 2)]] void emitf(const char *format, ...);

// The same for a warning of the tool's own, dropped while warnings are off.
[[gnu::format(printf, 1, 2)]] void warnf(const char *format, ...);

// Warnings (the library's and the tool's own) are dropped while off.
void setwarnings(bool on);

// A message of the library's, formatted as its own handlers would print it:
// "module: text.\n", with "Warning, " before the text of a warning. About
// the file called `file` (null for none known): a message that does not
// name it already (as the module, or at the start of the text) is given
// its name first, "file: module: text.\n".
void emitlibrary(bool warning, const char *file, const char *module, const char *format,
                 va_list ap);

// The same, as a string, without printing it.
std::string librarytext(bool warning, const char *file, const char *module, const char *format,
                        va_list ap);

// Routes the library's process-wide error and warning handlers into emit;
// they know no file. Handles opened with makeoptions (tiffhandle.h) name
// theirs.
void installlibraryhandlers();

// The progress line's part: the line now shown (empty for none), which
// emit clears before any message; and drawing it, through the same lock.
void showstatus(const std::string &line);

// Prints `format` with the file's name and then the further values; always
// false, so that a failing check can return report(...).
template <typename... values>
bool report(const char *name, const char *format, values... v) {
    emitf(format, name, v...);
    return false;
}

// The same, giving `status`: for a failing step that ends the run.
template <typename... values>
int failwith(int status, const char *name, const char *format, values... v) {
    report(name, format, v...);
    return status;
}

// Prints `format` with the file's name and the system's text for `err`.
bool reporterror(const char *name, const char *format, int err);

// Prints msg_temporarytext for `name`, `err` and the temporary directory.
bool reporterror(const char *name, temporaryfault, int err);

}  // namespace quorbel

#endif
