#include "blocks.h"

#include <algorithm>
#include <string>
#include <vector>

#include "messages.h"
#include "sizes.h"

namespace quorbel {

namespace {

// Assembles the value by shifts, so neither the machine's byte order nor alignment matters: the
// bytes 01 02 give 258 when bigendian, 513 otherwise. `n` is at most 8.
uint64_t number(const uint8_t *p, int n, bool bigendian) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v |= uint64_t{p[bigendian ? n - 1 - i : i]} << (8 * i);
    return v;
}

// Uses the handle's own seek and read procedures, and so moves the file position the library
// shares. A short read counts as failure.
bool readat(TIFF *in, uint64_t offset, void *data, tmsize_t size) {
    const thandle_t h = TIFFClientdata(in);
    return TIFFGetSeekProc(in)(h, offset, SEEK_SET) == offset &&
           TIFFGetReadProc(in)(h, data, size) == size;
}

// Whether the file is big-endian.
bool bigendian(TIFF *in) {
    // The library tells only whether file and machine differ in byte order, so the machine's own
    // is probed here.
    const uint16_t probe = 1;
    const bool littlemachine = *reinterpret_cast<const uint8_t *>(&probe) == 1;
    return TIFFIsByteSwapped(in) ? littlemachine : !littlemachine;
}

// The bytes one value of a field type takes; 0 for types the library
// does not read.
uint64_t typebytes(uint64_t type) {
    switch (type) {
    case TIFF_BYTE:
    case TIFF_ASCII:
    case TIFF_SBYTE:
    case TIFF_UNDEFINED:
        return 1;
    case TIFF_SHORT:
    case TIFF_SSHORT:
        return 2;
    case TIFF_LONG:
    case TIFF_SLONG:
    case TIFF_FLOAT:
    case TIFF_IFD:
        return 4;
    case TIFF_RATIONAL:
    case TIFF_SRATIONAL:
    case TIFF_DOUBLE:
    case TIFF_LONG8:
    case TIFF_SLONG8:
    case TIFF_IFD8:
        return 8;
    default:
        return 0;
    }
}

// The NewSubfileType entry's one value: a SHORT, LONG or LONG8 held in
// the entry itself; 0 for any other type.
uint32_t subfiletype(const uint8_t *entry, bool big, bool sw) {
    const uint64_t type = number(entry + 2, 2, sw);
    const bool integer = type == TIFF_SHORT || type == TIFF_LONG || (big && type == TIFF_LONG8);
    if (!integer)
        return 0;
    const int size = static_cast<int>(typebytes(type));
    return static_cast<uint32_t>(number(entry + (big ? 12 : 8), size, sw));
}

}  // namespace

directoryextent measuredirectory(const readfunction &readat, uint64_t filesize,
                                 uint64_t diroffset) {
    directoryextent extent;
    uint8_t header[16];
    if (!readat(0, header, 8) ||
        !(header[0] == header[1] && (header[0] == 'I' || header[0] == 'M')))
        return extent;
    const bool sw = header[0] == 'M';
    const uint64_t magic = number(header + 2, 2, sw);
    const bool big = magic == 43;
    if (!big && magic != 42)
        return extent;
    if (big && !readat(8, header + 8, 8))
        return extent;
    const uint64_t first = big ? number(header + 8, 8, sw) : number(header + 4, 4, sw);
    const uint64_t dir = diroffset != 0 ? diroffset : first;
    const int countbytes = big ? 8 : 2;
    const int entrybytes = big ? 20 : 12;
    const int nextbytes = big ? 8 : 4;
    extent.offset = dir;
    uint8_t head[8];
    if (!readat(dir, head, countbytes))
        return extent;
    extent.counted = true;
    const uint64_t entries = number(head, countbytes, sw);
    if (entries > 65535)
        return extent;
    std::vector<uint8_t> table(static_cast<size_t>(entries) * entrybytes);
    if (!readat(dir + countbytes, table.data(), table.size()))
        return extent;
    uint64_t bytes = 0;
    for (uint64_t e = 0; e < entries; e++) {
        const uint8_t *entry = table.data() + e * entrybytes;
        const uint64_t count = number(entry + 4, big ? 8 : 4, sw);
        const uint64_t valuebytes = typebytes(number(entry + 2, 2, sw));
        bytes = add(bytes, std::min(mul(count, valuebytes), filesize));
        if (number(entry, 2, sw) == TIFFTAG_SUBFILETYPE && count == 1)
            extent.subfiletype = subfiletype(entry, big, sw);
    }
    extent.fieldbytes = bytes;
    extent.tablebytes = countbytes + table.size() + nextbytes;
    // The next directory's offset follows the entries.
    uint8_t next[8];
    if (readat(dir + countbytes + table.size(), next, nextbytes))
        extent.next = number(next, nextbytes, sw);
    return extent;
}

namespace {

// The current directory's entries as the file holds them: empty when they
// cannot be read back.
struct entrytable {
    std::vector<uint8_t> bytes;
    bool big = false;
    bool sw = false;

    size_t entrybytes() const { return big ? 20 : 12; }
    // The entry for `tag`, or null.
    const uint8_t *find(uint16_t tag) const {
        for (size_t at = 0; at + entrybytes() <= bytes.size(); at += entrybytes())
            if (number(bytes.data() + at, 2, sw) == tag)
                return bytes.data() + at;
        return nullptr;
    }
    uint64_t count(const uint8_t *entry) const { return number(entry + 4, big ? 8 : 4, sw); }
};

entrytable readentries(TIFF *in) {
    entrytable t;
    t.big = TIFFIsBigTIFF(in);
    t.sw = bigendian(in);
    const int countbytes = t.big ? 8 : 2;
    const uint64_t dir = TIFFCurrentDirOffset(in);
    uint8_t head[8];
    if (!readat(in, dir, head, countbytes))
        return t;
    const uint64_t entries = number(head, countbytes, t.sw);
    if (entries == 0 || entries > 65535)
        return t;
    t.bytes.resize(static_cast<size_t>(entries) * t.entrybytes());
    if (!readat(in, dir + countbytes, t.bytes.data(), static_cast<tmsize_t>(t.bytes.size())))
        t.bytes.clear();
    return t;
}

// How many values an entry lists: -1 for none.
int64_t countof(const entrytable &t, const uint8_t *entry) {
    return entry ? static_cast<int64_t>(t.count(entry) & INT64_MAX) : -1;
}

// The rows of a strip as the directory declares them, before the library
// cuts one uncompressed strip into strips of its own: RowsPerStrip's one
// unsigned value, held in the entry. Absent, or not such a value, it is
// ignored as the library ignores it, and a strip holds the whole image.
uint64_t declaredrows(const entrytable &t) {
    const uint8_t *entry = t.find(TIFFTAG_ROWSPERSTRIP);
    if (!entry || t.count(entry) != 1)
        return UINT32_MAX;
    const uint64_t type = number(entry + 2, 2, t.sw);
    const bool integer = type == TIFF_BYTE || type == TIFF_SHORT || type == TIFF_LONG ||
                         (type == TIFF_LONG8 && t.big);
    if (!integer)
        return UINT32_MAX;
    const int bytes = static_cast<int>(typebytes(type));
    const uint64_t rows = number(entry + (t.big ? 12 : 8), bytes, t.sw);
    return rows == 0 ? UINT32_MAX : rows;
}

// The entries the tables must hold: one a tile, or one a strip as the
// directory declares its strips, of each plane. Where the library cut one
// strip into many, the file's tables need hold only that one.
uint64_t neededentries(TIFF *in, const entrytable &t, bool tiled, uint32_t blocks) {
    if (tiled)
        return blocks;
    uint32_t length = 0;
    uint16_t planar = PLANARCONFIG_CONTIG, samples = 1;
    TIFFGetField(in, TIFFTAG_IMAGELENGTH, &length);
    TIFFGetFieldDefaulted(in, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &samples);
    const uint64_t planes = planar == PLANARCONFIG_SEPARATE ? samples : 1;
    const uint64_t declared = mul(planes, ceildiv(length, declaredrows(t)));
    return std::min<uint64_t>(blocks, declared);
}

// What the current directory holds, as a message names it: the image, or
// a mask or an overview with the directory's number, counted from 1.
std::string directorykind(TIFF *in) {
    uint32_t type = 0;
    TIFFGetField(in, TIFFTAG_SUBFILETYPE, &type);
    if (!(type & (FILETYPE_MASK | FILETYPE_REDUCEDIMAGE)))
        return "the image";
    return std::string(type & FILETYPE_MASK ? "the mask" : "the overview") + " in directory " +
           std::to_string(unsigned{TIFFCurrentDirectory(in)} + 1);
}

}  // namespace

int64_t directorycount(TIFF *in, uint16_t tag) {
    const entrytable t = readentries(in);
    return countof(t, t.find(tag));
}

bool checkblocks(TIFF *in, const char *name, blockcensus &census) {
    const bool tiled = TIFFIsTiled(in);
    census = blockcensus{};
    census.blocks = tiled ? TIFFNumberOfTiles(in) : TIFFNumberOfStrips(in);
    const entrytable t = readentries(in);
    const int64_t offsets = countof(t, t.find(tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS));
    const int64_t counts =
        countof(t, t.find(tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS));
    // The library pads a short table with zeros, which would read as the
    // blocks of a sparse file: a table is checked for its length first. An
    // absent byte-count table is one the library estimates itself.
    const uint64_t needed = neededentries(in, t, tiled, census.blocks);
    const bool countsshorter = counts >= 0 && counts < offsets;
    const int64_t listed = countsshorter ? counts : offsets;
    if (offsets >= 0 && static_cast<uint64_t>(listed) < needed) {
        const char *table = tiled ? (countsshorter ? "TileByteCounts" : "TileOffsets")
                                  : (countsshorter ? "StripByteCounts" : "StripOffsets");
        return report(name, msg_shorttable, table, static_cast<unsigned long long>(listed),
                      static_cast<unsigned long long>(needed), tiled ? "tiles" : "strips",
                      directorykind(in).c_str());
    }
    const char *kind = tiled ? "Tile" : "Strip";
    const uint64_t filesize = TIFFGetSizeProc(in)(TIFFClientdata(in));
    for (uint32_t b = 0; b < census.blocks; b++) {
        int err = 0;
        const uint64_t offset = TIFFGetStrileOffsetWithErr(in, b, &err);
        const uint64_t bytes = TIFFGetStrileByteCountWithErr(in, b, &err);
        if (err != 0 || (offset == 0 && bytes != 0))
            return report(name, msg_blockmissing, kind, static_cast<unsigned>(b));
        census.largest = std::max(census.largest, std::min(bytes, filesize));
    }
    return true;
}

}  // namespace quorbel
