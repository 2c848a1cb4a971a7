/* An ICU data library with nothing in it, for wheels (the Makefile's `wheel`) and for the tests,
   which run against what a wheel carries.

   libicuuc needs its data library, libicudata, which holds some 30 MB of locale data, converters,
   break rules and collation tables. The module asks ICU only for what libicuuc has compiled in:
   character properties, case mapping without a locale, property sets and property names. This
   library takes libicudata's name and its one symbol, U_ICUDATA_ENTRY_POINT (icudt<major>_dat),
   an ICU common data package whose table of contents lists no entries. A service that needed
   the data would fail with a missing-resource error, and the tests would show it. */
#include <unicode/udata.h>
#include <unicode/utypes.h>

struct EmptyDataPackage {
  uint16_t header_size;
  uint8_t magic1;
  uint8_t magic2;
  UDataInfo info;
  uint8_t padding[8]; /* up to the header's 32 bytes */
  uint32_t entry_count;
};

__attribute__((visibility("default"), aligned(16)))
const struct EmptyDataPackage U_ICUDATA_ENTRY_POINT = {
    32,
    0xda,
    0x27,
    {
        sizeof(UDataInfo),
        0,
        U_IS_BIG_ENDIAN,
        U_CHARSET_FAMILY,
        U_SIZEOF_UCHAR,
        0,
        {'C', 'm', 'n', 'D'}, /* a package whose table of contents holds offsets */
        {1, 0, 0, 0},
        {0, 0, 0, 0},
    },
    {0},
    0,
};
