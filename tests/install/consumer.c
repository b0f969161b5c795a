/* A C program that uses the installed library the way a customer would. */
#include <stdio.h>
#include <stdlib.h>

#include <glib.h>
#include <vantor.h>

int main(void)
{
    void *buf = NULL;
    size_t size = 0;
    bool ack = false;

    serialize_pubackmsg(true, &buf, &size);
    if (buf == NULL || size != 20 || deserialize_pubackmsg(buf, &ack) != 0 ||
        !ack) {
        fprintf(stderr, "codec round trip failed\n");
        return 1;
    }
    free(buf);

    /* No service listens here: the handle is created and released, and the
     * mapping of service codes is there. The error text is released as
     * every caller releases it, which needs GLib among the link flags the
     * package hands out. */
    Vantor *handle = Vantor_new();
    char *error = NULL;
    if (Vantor_init(handle, &error) != VANTOR_FAILED || error == NULL) {
        fprintf(stderr, "init without a service did not fail\n");
        return 1;
    }
    g_free(error);
    Vantor_delete(handle);
    if (initialized || convert_error_code(2) != VANTOR_SERVICE_ERROR_2) {
        fprintf(stderr, "client API misbehaves\n");
        return 1;
    }
    printf("consumer ok\n");
    return 0;
}
