#include "platform/kerberos.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void append_status(char *error, size_t error_size, OM_uint32 code, int type, const gss_OID mech)
{
    OM_uint32 more = 0;
    OM_uint32 minor = 0;
    do {
        gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
        if (GSS_ERROR(gss_display_status(&minor, code, type, mech, &more, &text)))
            return;
        size_t used = strlen(error);
        if (used + 1 < error_size)
            snprintf(error + used, error_size - used, "%s%.*s", used ? "; " : "", (int)text.length,
                     (const char *)text.value);
        gss_release_buffer(&minor, &text);
    } while (more != 0);
}

static void describe(char *error, size_t error_size, const char *what, OM_uint32 major, OM_uint32 minor)
{
    if (!error || error_size == 0)
        return;
    snprintf(error, error_size, "%s: ", what);
    append_status(error, error_size, major, GSS_C_GSS_CODE, GSS_C_NO_OID);
    if (minor != 0)
        append_status(error, error_size, minor, GSS_C_MECH_CODE, (gss_OID)gss_mech_krb5);
}

int platform_kerberos_service_token(const char *service, const char *host, unsigned char **token,
                                    size_t *size, char *error, size_t error_size)
{
    OM_uint32 major, minor = 0;
    gss_name_t target = GSS_C_NO_NAME;
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    int rc = -1;

    if (token)
        *token = NULL;
    if (size)
        *size = 0;
    if (error && error_size)
        error[0] = '\0';
    if (!service || !host || !token || !size) {
        if (error && error_size)
            snprintf(error, error_size, "missing argument");
        return -1;
    }

    size_t length = strlen(service) + 1 + strlen(host);
    char *name = malloc(length + 1);
    if (!name) {
        if (error && error_size)
            snprintf(error, error_size, "out of memory");
        return -1;
    }
    snprintf(name, length + 1, "%s@%s", service, host);
    gss_buffer_desc nameBuffer = {length, name};
    major = gss_import_name(&minor, &nameBuffer, GSS_C_NT_HOSTBASED_SERVICE, &target);
    free(name);
    if (GSS_ERROR(major)) {
        describe(error, error_size, "gss_import_name", major, minor);
        return -1;
    }

    major = gss_init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &context, target, (gss_OID)gss_mech_krb5, 0,
                                 GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER, NULL, &output,
                                 NULL, NULL);
    if (GSS_ERROR(major)) {
        describe(error, error_size, "gss_init_sec_context", major, minor);
    } else if (major & GSS_S_CONTINUE_NEEDED) {
        if (error && error_size)
            snprintf(error, error_size, "gss_init_sec_context: the mechanism needs a further exchange");
    } else if (output.length == 0) {
        if (error && error_size)
            snprintf(error, error_size, "gss_init_sec_context: empty token");
    } else {
        *token = malloc(output.length);
        if (*token) {
            memcpy(*token, output.value, output.length);
            *size = output.length;
            rc = 0;
        } else if (error && error_size) {
            snprintf(error, error_size, "out of memory");
        }
    }

    if (output.value) {
        memset(output.value, 0, output.length);
        gss_release_buffer(&minor, &output);
    }
    if (context != GSS_C_NO_CONTEXT)
        gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
    gss_release_name(&minor, &target);
    return rc;
}

void platform_kerberos_free_token(unsigned char *token, size_t size)
{
    if (!token)
        return;
    volatile unsigned char *p = token;
    for (size_t i = 0; i < size; ++i)
        p[i] = 0;
    free(token);
}
