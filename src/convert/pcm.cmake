kluva_module(pcm SOURCES pcm.cpp DEPS base platform)
