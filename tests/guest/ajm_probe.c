// A guest program for the audio job manager: it configures an ATRAC9
// instance, runs a job on input the decoder refuses, collects the batches,
// and last asks for an MP3 instance, which stops the process with exit code
// 21. A failed check exits with 10 + its number instead.

typedef unsigned long size_t;
typedef unsigned int u32;
typedef unsigned char u8;

int sceAjmInitialize(long reserved, u32* context);
int sceAjmModuleRegister(u32 context, u32 codec, long reserved);
int sceAjmInstanceCreate(u32 context, u32 codec, unsigned long flags, u32* instance);
int sceAjmInstanceDestroy(u32 context, u32 instance);
int sceAjmFinalize(u32 context);
u8* sceAjmBatchJobControlBufferRa(u8* buffer, u32 instance, unsigned long flags, void* in,
                                  size_t in_size, void* out, size_t out_size, void* ra);
u8* sceAjmBatchJobRunBufferRa(u8* buffer, u32 instance, unsigned long flags, void* in,
                              size_t in_size, void* out, size_t out_size, void* sideband,
                              size_t sideband_size, void* ra);
int sceAjmBatchStartBuffer(u32 context, const u8* buffer, size_t size, int priority, void* error,
                           u32* batch);
int sceAjmBatchWait(u32 context, u32 batch, u32 timeout, void* error);
void exit(int code);

static u8 batch_buffer[256] __attribute__((aligned(8)));
static u8 silence[1024];
static short pcm[4096];

static void check(int number, int ok) {
    if (!ok) exit(10 + number);
}

int module_start(size_t argc, const char** argv) {
    (void)argc;
    (void)argv;
    return 0;
}

void _start(void) {
    u32 context = 0, instance = 0, batch = 0;
    check(1, sceAjmInitialize(0, &context) == 0 && context == 1);
    check(2, sceAjmModuleRegister(context, 1, 0) == 0);
    check(3, sceAjmInstanceCreate(context, 1, 1, &instance) == 0 && instance == 0x4001);

    // 48 kHz stereo, 4 frames of 256 bytes per superframe.
    u8 control[8] = {0xFE, 0x74, 0x1F, 0xF0};
    int control_result[2] = {-1, -1};
    int run_result[2] = {-1, -1};
    u8* end = sceAjmBatchJobControlBufferRa(batch_buffer, instance, 1 << 14, control, 8,
                                            control_result, 8, 0);
    end = sceAjmBatchJobRunBufferRa(end, instance, 1 << 12, silence, sizeof silence, pcm,
                                    sizeof pcm, run_result, 8, 0);
    check(4, sceAjmBatchStartBuffer(context, batch_buffer, (size_t)(end - batch_buffer), 0, 0,
                                    &batch) == 0 && batch == 1);
    check(5, control_result[0] == 0);
    // All-zero superframes do not decode.
    check(6, (u32)run_result[0] == 0xC0000000u && run_result[1] < 0);
    check(7, sceAjmBatchStartBuffer(context, batch_buffer, 12, 0, 0, &batch) == (int)0x80930011);
    check(8, sceAjmBatchWait(context, 1, 0, 0) == 0);
    check(9, sceAjmBatchWait(context, 1, 0, 0) == (int)0x80930004);
    check(10, sceAjmInstanceDestroy(context, instance) == 0);
    check(11, sceAjmFinalize(context) == 0);

    sceAjmInstanceCreate(1, 0, 1, &instance);
    exit(0);
}
