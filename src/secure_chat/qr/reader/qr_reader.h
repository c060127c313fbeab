/* The QR reader module's whole interface, in C: the module holds the barcode
   library, which only the chat's card import needs, so the tray and the other
   windows never load it. Built as a loadable module and opened on first use. */
#ifndef KORVANE_QR_READER_H
#define KORVANE_QR_READER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KORVANE_QR_READER_FILE "libkorvane-qr-reader.so"

enum KorvaneQrOutcome {
  KORVANE_QR_READ = 0,   /* text: the symbol's bytes */
  KORVANE_QR_NONE = 1,   /* no symbol found; no text */
  KORVANE_QR_FAILED = 2, /* a symbol that could not be read; text: what went wrong */
};

struct KorvaneQrResult {
  int outcome;
  char* text; /* malloc'd, `length` bytes (NUL-terminated besides); free with korvane_qr_free */
  size_t length;
};

/* Looks for the first QR symbol in an 8-bit grey image of width x height
   pixels, row by row without padding. */
void korvane_qr_read(const uint8_t* pixels, int width, int height, struct KorvaneQrResult* result);
void korvane_qr_free(struct KorvaneQrResult* result);

typedef void (*korvane_qr_read_fn)(const uint8_t*, int, int, struct KorvaneQrResult*);
typedef void (*korvane_qr_free_fn)(struct KorvaneQrResult*);

#ifdef __cplusplus
}
#endif

#endif
