# The service image: a build stage with the build packages, and a run stage with only the runtime
# libraries, the headless browser, fonts and time zones, running as an unprivileged user.
#   docker build -t trawlmate .        docker run -p 8888:8888 -v trawlmate:/etc/app trawlmate

FROM debian:12-slim AS build
WORKDIR /src
COPY . .
RUN bash scripts/bootstrap.sh --build-only \
 && cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRAWLMATE_TESTS=OFF \
 && cmake --build build/release -j"$(nproc)" \
 && strip --strip-debug build/release/src/trawlmate build/release/demo_site/trawlmate_demo_site

FROM debian:12-slim
COPY scripts/runtime_packages.txt scripts/image_run_stage.sh /tmp/image/
RUN sh /tmp/image/image_run_stage.sh && rm -rf /tmp/image
COPY --from=build /src/build/release/src/trawlmate /usr/local/bin/trawlmate
COPY --from=build /src/build/release/demo_site/trawlmate_demo_site /usr/local/bin/trawlmate_demo_site
USER trawlmate
WORKDIR /home/trawlmate
# Logs, the finished-run archive and the result files.
VOLUME /etc/app
EXPOSE 8888 8555
CMD ["trawlmate", "docker"]
