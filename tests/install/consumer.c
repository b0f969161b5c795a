/* A C program that uses the installed library the way a customer would. */
#include <stdio.h>
#include <stdlib.h>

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
    printf("consumer ok\n");
    return 0;
}
