/*
 * Linkage and calling convention shared by the public headers.
 *
 * VEXAN_CALL is the calling convention of every exported function: __cdecl on
 * 32-bit Windows (spelled out so a host compiled with /Gz still matches), the
 * C default elsewhere. VEXAN_API marks the exported functions; on Windows the
 * exports are pinned by the module definition file, so it is empty there.
 */
#ifndef VEXAN_API_H
#define VEXAN_API_H

#if defined(_WIN32)
#define VEXAN_CALL __cdecl
#else
#define VEXAN_CALL
#endif

#if defined(VEXAN_BUILDING_LIBRARY) && !defined(_WIN32) && defined(__GNUC__)
#define VEXAN_API __attribute__((visibility("default")))
#else
#define VEXAN_API
#endif

#ifdef __cplusplus
#define VEXAN_EXTERN_C_BEGIN extern "C" {
#define VEXAN_EXTERN_C_END }
#else
#define VEXAN_EXTERN_C_BEGIN
#define VEXAN_EXTERN_C_END
#endif

#endif /* VEXAN_API_H */
