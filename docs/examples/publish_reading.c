/* Publishes a meter reading through vantord with the MQTT 5 properties a
 * telemetry program wants: it is worthless after a minute (expiry), says
 * what it is (content type) and whose it is (user properties). Then sends
 * ten more without waiting, and tells for each failure whether sending it
 * again is safe.
 *
 * Build: cc -std=c99 publish_reading.c $(pkg-config --cflags --libs vantor)
 * Exit status: 0 when every message was acknowledged, 1 otherwise. */
#include <glib.h>
#include <stdio.h>
#include <string.h>
#include <vantor.h>

static gint outcomes, failures;

/* Runs on one of nng's threads, exactly once per started send. */
static void on_outcome(const VantorOutcome *outcome, void *user_data)
{
    int number = GPOINTER_TO_INT(user_data);
    if (outcome->result != VANTOR_OK) {
        fprintf(stderr, "reading %d: %s (%s)\n", number, outcome->text,
                (outcome->flags & VANTOR_NOT_PUBLISHED)
                    ? "not published: safe to send again"
                    : "may have been published");
        g_atomic_int_inc(&failures);
    }
    g_atomic_int_inc(&outcomes);
}

/* The reading as a message; NULL (and the reason printed) when a value is
 * refused. */
static VantorMessage *reading(const char *value)
{
    VantorMessage *m =
        Vantor_message_new("meters/7/power", value, strlen(value));
    char *error = NULL;
    if (m == NULL) {
        fprintf(stderr, "no memory\n");
        return NULL;
    }
    if (Vantor_message_set_qos(m, 1, &error) != VANTOR_OK ||
        Vantor_message_set_expiry(m, 60, &error) != VANTOR_OK ||
        Vantor_message_set_content_type(m, "text/plain", &error) != VANTOR_OK ||
        Vantor_message_set_payload_utf8(m, true, &error) != VANTOR_OK ||
        Vantor_message_add_user_property(m, "serial", "A17", &error) !=
            VANTOR_OK ||
        Vantor_message_add_user_property(m, "unit", "W", &error) != VANTOR_OK) {
        fprintf(stderr, "%s\n", error);
        g_free(error);
        Vantor_message_free(m);
        return NULL;
    }
    return m;
}

int main(void)
{
    Vantor *v = Vantor_new();
    char *error = NULL;
    if (Vantor_init(v, &error) != VANTOR_OK) {
        char *why = NULL;
        Vantor_diagnose(&why); /* "vantord is not running: ..." */
        fprintf(stderr, "%s: %s\n", error, why);
        g_free(why);
        g_free(error);
        Vantor_delete(v);
        return 1;
    }

    VantorMessage *m = reading("230.5");
    if (m == NULL) {
        Vantor_delete(v);
        return 1;
    }
    VantorOutcome out;
    int rc = Vantor_send(v, m, &out);
    if (rc != VANTOR_OK)
        fprintf(stderr, "reading: %s\n", out.text);
    else if (out.flags & VANTOR_ACK_STORED)
        fprintf(stderr, "reading: stored by vantord, not yet confirmed\n");
    if (out.flags & VANTOR_PROPERTIES_DROPPED)
        fprintf(stderr, "reading: the broker speaks MQTT 3.1.1: sent "
                        "without its properties\n");

    /* One message, sent ten times, from this thread. */
    int started = 0;
    for (int i = 1; i <= 10; i++) {
        if (Vantor_send_async(v, m, on_outcome, GINT_TO_POINTER(i), &error) ==
            VANTOR_OK) {
            started++;
        } else {
            fprintf(stderr, "reading %d: %s\n", i, error);
            g_clear_pointer(&error, g_free);
        }
    }
    Vantor_message_free(m); /* each send has its own copy */
    while (g_atomic_int_get(&outcomes) < started)
        g_usleep(1000); /* each ends within about 6 s */

    Vantor_delete(v);
    return rc == VANTOR_OK && started == 10 && g_atomic_int_get(&failures) == 0
               ? 0
               : 1;
}
