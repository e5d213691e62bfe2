/*
 * The calling interface of the fingerprint libraries that vexabio and
 * vexaenroll load at run time.
 *
 * Three libraries are looked up by name: the sensor library ("libpb.so"), the
 * match-on-card template library ("libpbmoc.so") and the BioMatch library
 * ("libpbbase.so"). The registry values "BioSensorLibrary", "BioMocLibrary" and
 * "BioMatchLibrary" under HKEY_LOCAL_MACHINE "Software\VEXA_API_10" may name
 * other paths. The system's simulated sensor (libvexabiosim.so) exports every
 * function below, so each name may point at it.
 *
 * Rules every function keeps:
 *   - every output buffer comes with its capacity in bytes; a result that does
 *     not fit is refused (PB_E_PARAM / PBB_E_BUFFER) and *len tells the size
 *     needed; nothing is written past a capacity;
 *   - a null pointer where a value is required is a parameter error;
 *   - records and templates are replayable credentials: the libraries wipe
 *     the memory that held them when they free it;
 *   - functions are safe to call from any thread; pb_cancel_session in
 *     particular may be called while another thread is inside a capture of that
 *     session and makes the capture return PBB_E_CANCELLED promptly.
 */
#ifndef VEXA_BIO_SENSOR_API_H
#define VEXA_BIO_SENSOR_API_H

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Sensor library ("libpb.so") and match-on-card library ("libpbmoc.so")     */
/* ------------------------------------------------------------------------ */

/* Result codes of the sensor and match-on-card libraries. */
#define PB_OK 0
#define PB_E_DEVICE 1       /* no sensor found */
#define PB_E_MEMORY 2
#define PB_E_PARAM 3
#define PB_E_FORMAT 4
#define PB_E_CANCELLED 5
#define PB_E_COMM 6          /* 6 to 8: communication with the sensor */
#define PB_E_BUSY 7
#define PB_E_IO 8
#define PB_E_NOT_INIT 9

/* Opens the sensor. Balanced by pbClose. */
typedef long (*PFN_pbInitialize)(void);
/* Closes the sensor. */
typedef long (*PFN_pbClose)(void);
/* The size in bytes of one raw image of the sensor. */
typedef long (*PFN_pbGetRawImageSize)(unsigned long* size);
/* Captures one raw image (one frame; returns after one frame time whether or not
 * a finger is on the sensor). capacity must be at least the raw image size. */
typedef long (*PFN_pbGetRawImage)(unsigned char* image, unsigned long capacity,
                                  unsigned long* len);
/* *present: 1 when the image shows a finger, else 0. */
typedef long (*PFN_pbFingerPresent)(const unsigned char* image, unsigned long len,
                                    int* present);
/* Four flags, 1 when the finger reaches that edge of the sensor. */
typedef long (*PFN_pbFingerPosition)(const unsigned char* image, unsigned long len,
                                     int* top, int* bottom, int* left, int* right);
/* *good: 1 when the image's texture is good enough to use, else 0;
 * *quality: 0 (worst) to 127 (best). */
typedef long (*PFN_pbTextureQuality)(const unsigned char* image, unsigned long len,
                                     int* good, long* quality);
/* The largest size in bytes of a host template made by pbEnroll. */
typedef long (*PFN_pbGetTemplateSize)(unsigned long* size);
/* Makes a host template from an image; *quality: 0 to 127. */
typedef long (*PFN_pbEnroll)(const unsigned char* image, unsigned long len,
                             unsigned char* tmpl, unsigned long capacity,
                             unsigned long* tmplLen, long* quality);
/* The vendor's own enrolment: captures until a good finger is seen and makes a
 * host template (no window in this system; the capture stops after
 * timeoutMs milliseconds, -1 for none). */
typedef long (*PFN_pbEnrollWiz)(long timeoutMs, unsigned char* tmpl,
                                unsigned long capacity, unsigned long* tmplLen);

/* Match-on-card library: a raw image and the proprietary data of the card's
 * template give the verification record that the card compares
 * (PBB_VERIFICATION_RECORD_SIZE bytes). */
typedef long (*PFN_pbMocPreprocess)(const unsigned char* propData, unsigned long propLen,
                                    const unsigned char* image, unsigned long imageLen,
                                    unsigned char* record, unsigned long capacity,
                                    unsigned long* recordLen);
/* Match-on-card library: a host template gives the card's reference template
 * (a 6-byte header, then the reference) and its proprietary data. */
typedef long (*PFN_pbMocConvertTempl)(const unsigned char* hostTmpl, unsigned long hostLen,
                                      unsigned char* ref, unsigned long refCapacity,
                                      unsigned long* refLen, unsigned char* prop,
                                      unsigned long propCapacity, unsigned long* propLen);

/* ------------------------------------------------------------------------ */
/* BioMatch library ("libpbbase.so")                                        */
/* ------------------------------------------------------------------------ */

/* Result codes of the BioMatch library. */
#define PBB_OK 0
#define PBB_E_MEMORY 1
#define PBB_E_CANCELLED 2
#define PBB_E_FORMAT 4
#define PBB_E_PARAM 5
#define PBB_E_HANDLE 6
#define PBB_E_BUFFER 7
#define PBB_E_NOMEM 9
#define PBB_E_COMM 10
#define PBB_E_NOT_INIT 12
#define PBB_E_NOT_SUPPORTED 13
#define PBB_E_STATE 14
#define PBB_E_TIMEOUT 16
#define PBB_E_SENSOR 21

/* Handles of sessions, captured images and records. 0 is never a valid handle. */
typedef unsigned int pbb_handle;

/* Sizes the system relies on. */
#define PBB_SENSOR_NAME_SIZE 96            /* a sensor's name, with its terminator */
#define PBB_VERIFICATION_RECORD_SIZE 720   /* a verification record sent to the card */
#define PBB_MAX_RECORD_SIZE 1024           /* any record as bytes */

/* Capture flags: capture until a finger is on the sensor, or until it is lifted. */
#define PBB_CAPTURE_FINGER_PRESENT 0x2000002UL
#define PBB_CAPTURE_FINGER_LIFTED 0x2000004UL

/* Enrol purposes (the security level chosen for the enrolment). */
#define PBB_PURPOSE_LEVEL1 0x10010UL
#define PBB_PURPOSE_LEVEL2 0x1000FUL
#define PBB_PURPOSE_LEVEL3 0x1000EUL
#define PBB_PURPOSE_LEVEL4 0x10003UL
#define PBB_PURPOSE_LEVEL5 0x10005UL

/* What a capture reports to its progress callback after each frame. */
typedef struct pbb_progress {
  /* The frame as a picture record: a tag byte, a length (one byte, or 0x81,
   * 0x82, 0x83 followed by 1 to 3 length bytes), then the body: byte 0 the
   * picture type (3, 13 or 14), bytes 7-8 the width and 9-10 the height, most
   * significant byte first, then 8-bit grey pixels row by row from byte 11.
   * Valid during the callback only. */
  const unsigned char* picture;
  unsigned long pictureLen;
  int fingerPresent;        /* 1 when a finger is on the sensor */
  /* 1 when the finger reaches that edge of the sensor (all 0 without finger) */
  int top, bottom, left, right;
  int goodTexture;          /* 1 when the texture is good enough to use */
  long quality;             /* 0 (worst) to 127 (best) */
  long attempt;             /* 1-based attempt of a multi-capture operation */
  long attempts;            /* the number of attempts asked for (1 for one capture) */
} pbb_progress;

/* Called after each frame of a capture, on the capturing thread. Return 0 to go
 * on; any other value cancels the capture, which then returns PBB_E_CANCELLED. */
typedef int (*pbb_progress_fn)(void* context, const pbb_progress* progress);

/* Opens the library for one user; the library counts its users. */
typedef long (*PFN_pb_open)(void);
/* Closes one user's use. */
typedef long (*PFN_pb_close)(void);
/* Lists the sensors: at most capacity identifiers, *count the number there is. */
typedef long (*PFN_pb_list_sensors)(unsigned long* ids, unsigned long capacity,
                                     unsigned long* count);
/* The name of a sensor, terminated, in a buffer of capacity bytes
 * (PBB_SENSOR_NAME_SIZE is enough). */
typedef long (*PFN_pb_sensor_name)(unsigned long id, char* name, unsigned long capacity);
/* Opens a session on the first sensor for the card behind a PC/SC card
 * handle; waits at most waitMs milliseconds for the sensor. */
typedef long (*PFN_pb_session_from_scardhandle)(unsigned long hCard, unsigned long waitMs,
                                                 pbb_handle* session);
/* Closes a session and frees the handles it made. */
typedef long (*PFN_pb_close_session)(pbb_handle session);
/* Cancels the capture running in a session, from any thread; PBB_OK also when
 * nothing runs (the next capture is then not affected). */
typedef long (*PFN_pb_cancel_session)(pbb_handle session);
/* The proprietary data of the card's template gives a preliminary record for
 * the verification capture. */
typedef long (*PFN_pb_preverify_split_template)(pbb_handle session, const unsigned char* prop,
                                                 unsigned long propLen, pbb_handle* preliminary);
/* Captures a finger and builds the verification record bound to the
 * preliminary record. timeoutMs: -1 for none. */
typedef long (*PFN_pb_capture_verify)(pbb_handle session, pbb_handle preliminary,
                                       long timeoutMs, pbb_progress_fn progress,
                                       void* context, pbb_handle* record);
/* Captures until the flag's condition holds (PBB_CAPTURE_FINGER_PRESENT or
 * PBB_CAPTURE_FINGER_LIFTED); *image: the last frame captured. */
typedef long (*PFN_pb_capture)(pbb_handle session, unsigned long flags, long timeoutMs,
                                 pbb_progress_fn progress, void* context, pbb_handle* image);
/* *present: 1 when a captured image holds a finger. */
typedef long (*PFN_pb_image_has_finger)(pbb_handle session, pbb_handle image, int* present);
/* One enrolment capture with an enrol purpose: waits for a finger with a good
 * texture, then gives the proprietary-data record (*first), the reference
 * record (*second), the capture's quality (0 to 127) and, when capture is not
 * null, a record of the capture itself for pbb_verify. */
typedef long (*PFN_pb_enrol_capture)(pbb_handle session, unsigned long purpose, long timeoutMs,
                                      pbb_progress_fn progress, void* context,
                                      pbb_handle* first, pbb_handle* second, long* quality,
                                      pbb_handle* capture);
/* Compares a capture record with an enrolment's two records: *score 0 (other
 * finger) to 255 (same finger, best capture). */
typedef long (*PFN_pb_verify)(pbb_handle session, pbb_handle capture, pbb_handle first,
                               pbb_handle second, long* score);
/* The bytes of a record: with bytes null, *len tells the size needed. */
typedef long (*PFN_pb_bir_to_bytes)(pbb_handle record, unsigned char* bytes,
                                     unsigned long capacity, unsigned long* len);
/* A record from its bytes, in a session. */
typedef long (*PFN_pb_bir_to_handle)(pbb_handle session, const unsigned char* bytes,
                                      unsigned long len, pbb_handle* record);
/* Frees a record or an image (its memory is wiped). */
typedef long (*PFN_pb_free)(pbb_handle handle);
/* The sensor's idle picture, 8-bit grey, width x height, row by row. */
typedef long (*PFN_pb_idle_picture)(unsigned char* pixels, unsigned long width,
                                     unsigned long height, unsigned long capacity);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_BIO_SENSOR_API_H */
