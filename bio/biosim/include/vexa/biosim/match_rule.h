/*
 * The simulated sensor's matching rule, for a card that compares fingerprints
 * itself (the virtual card judges a fingerprint VERIFY with it).
 *
 * The simulated sensor library (libvexabiosim.so) and this rule share one set
 * of record layouts, which are the simulator's own. Every number is big-endian;
 * "check" is 8 bytes of the simulator's digest over the bytes before it, so a
 * record changed on the way is refused; "filler" is deterministic padding
 * derived from the record's content. A finger is known by its 32-byte feature
 * digest, derived from the person's name and the finger index (0..9); the
 * binding is 16 bytes derived from the features: it ties the proprietary data,
 * the reference and every verification record made for them together.
 *
 * Reference template (198 bytes, the card's fingerprint reference):
 *   0..5     header 00 03 01 TH 00 00 (TH: the threshold of the enrolment's
 *            security level); the card keeps only the body that follows
 *   6..197   reference body (192 bytes):
 *              0..3 "VXRB"  4 version 1  5..7 zero
 *              8..23 binding  24..55 features  56..63 check  64..191 filler
 * Proprietary data (48 bytes, kept in the card's biometric information
 * template and handed to the capture that makes a verification record):
 *   0..3 "VXPD"  4 version 1  5..7 zero  8..23 binding  24..39 filler
 *   40..47 check
 * Verification record (720 bytes, sent to the card):
 *   0..3 "VXVR"  4 version 1  5 quality of the capture (0..127)  6..7 02 D0
 *   8..23 binding of the proprietary data it was made for
 *   24..55 the captured finger's features, each byte XORed with a mask
 *          derived from the binding
 *   56..63 check  64..719 filler
 *
 * Score (0..255): the record's binding must equal the reference's (else 0);
 * the unmasked features equal to the reference's give 128 + quality (a good
 * capture scores high, a poor one low); another finger gives the number of
 * equal feature bits divided by 8, at most 31. A verification passes when the
 * score reaches the threshold in byte 3 of the 6-byte configuration data
 * (level 3 of the BioMatch device: 0xBE = 190, so a capture of quality 62 or
 * better of the enrolled finger passes).
 */
#ifndef VEXA_BIOSIM_MATCH_RULE_H
#define VEXA_BIOSIM_MATCH_RULE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the rule. */
#define VEXA_BIOSIM_OK 0
#define VEXA_BIOSIM_E_PARAM 1  /* a null pointer */
#define VEXA_BIOSIM_E_FORMAT 2 /* not a record of the simulator, or damaged */

/* Sizes of the layouts above. */
#define VEXA_BIOSIM_REFERENCE_SIZE 198
#define VEXA_BIOSIM_REFERENCE_HEADER_SIZE 6
#define VEXA_BIOSIM_REFERENCE_BODY_SIZE 192
#define VEXA_BIOSIM_PROPRIETARY_SIZE 48
#define VEXA_BIOSIM_RECORD_SIZE 720
#define VEXA_BIOSIM_CONFIGURATION_SIZE 6

/* Scores a verification record against a reference body (the reference
 * template without its 6-byte header). *score is 0..255. */
long vexa_biosim_score(const unsigned char* refBody, unsigned long refBodyLen,
                       const unsigned char* record, unsigned long recordLen, long* score);

/* *passes: 1 when score reaches the threshold of the configuration data
 * (byte 3 of the 6 bytes), else 0. configLen must be at least 4. */
long vexa_biosim_passes(const unsigned char* config, unsigned long configLen, long score,
                        int* passes);

/* What a card does with a fingerprint reference written as configuration data
 * followed by the reference body (6 + 192 bytes, as the parts of the reference
 * arrive at the card): scores the record and compares with the threshold.
 * *score and *passes as above; a damaged reference or record is
 * VEXA_BIOSIM_E_FORMAT. */
long vexa_biosim_judge(const unsigned char* stored, unsigned long storedLen,
                       const unsigned char* record, unsigned long recordLen, long* score,
                       int* passes);

/* The enrolment the simulated sensor makes of a person's finger (0..9) with a
 * BioMatch enrolment purpose (0x10010, 0x1000F, 0x1000E, 0x10003 or 0x10005 for
 * security levels 1 to 5): the reference template (198 bytes into reference)
 * and the proprietary data (48 bytes into proprietary), byte for byte what
 * pb_enrol_capture gives while the control file shows that person and finger.
 * person is the control file's "person" (a C string; null means "default").
 * An unknown purpose or a finger outside 0..9 is VEXA_BIOSIM_E_PARAM. */
long vexa_biosim_enrolment(const char* person, int finger, unsigned long purpose,
                           unsigned char* reference, unsigned char* proprietary);

/* The verification record (720 bytes into record) that a capture of a
 * person's finger with the given quality (0..127) makes for proprietary data,
 * byte for byte what pb_capture_verify gives for that capture. Proprietary data
 * that is not the simulator's is VEXA_BIOSIM_E_FORMAT. */
long vexa_biosim_verification_record(const char* person, int finger, long quality,
                                     const unsigned char* proprietary, unsigned long proprietaryLen,
                                     unsigned char* record);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_BIOSIM_MATCH_RULE_H */
