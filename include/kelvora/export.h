#ifndef KELVORA_EXPORT_H
#define KELVORA_EXPORT_H

/* Everything is hidden by default; only what carries KV_EXPORT is part of the
   library's dynamic surface. */
#if defined(__GNUC__)
#define KV_EXPORT __attribute__((visibility("default")))
#else
#define KV_EXPORT
#endif

#endif
