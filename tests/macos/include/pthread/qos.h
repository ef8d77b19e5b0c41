// Quality-of-service classes of <pthread/qos.h> and <sys/qos.h>; the class
// values are the ones the Apple documentation of qos_class_t gives.
#pragma once
#include <pthread.h>
typedef unsigned int qos_class_t;
#define QOS_CLASS_USER_INTERACTIVE ((qos_class_t)0x21)
#define QOS_CLASS_USER_INITIATED ((qos_class_t)0x19)
#define QOS_CLASS_DEFAULT ((qos_class_t)0x15)
#define QOS_CLASS_UTILITY ((qos_class_t)0x11)
#define QOS_CLASS_BACKGROUND ((qos_class_t)0x09)
#define QOS_CLASS_UNSPECIFIED ((qos_class_t)0x00)
#ifdef __cplusplus
extern "C" {
#endif
int pthread_attr_set_qos_class_np(pthread_attr_t* attr, qos_class_t qos_class, int relative_priority);
int pthread_set_qos_class_self_np(qos_class_t qos_class, int relative_priority);
qos_class_t qos_class_self(void);
#ifdef __cplusplus
}
#endif
