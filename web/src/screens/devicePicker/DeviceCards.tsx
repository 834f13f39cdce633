import type { KeyboardEvent } from 'react';
import type { DeviceInfo } from '../../bridge/types';
import { Card } from '../../components/Card';
import { classNames } from '../../components/classNames';
import { Icons } from '../../components/Icons';
import { Pill } from '../../components/Pill';
import { deviceSourceLabel } from '../../stores/deviceStore';
import { formatCount, useT } from '../../texts/i18n';

type Flags = Pick<DeviceInfo, 'isLocked' | 'requiresUserTrust'>;

/** Ready to copy from: neither waiting for Trust nor locked. */
export function deviceReady(device: Flags): boolean {
  return !device.requiresUserTrust && !device.isLocked;
}

/** The badge's tone and text key; trust is named before the lock. */
export function deviceBadge(device: Flags & Pick<DeviceInfo, 'source'>): { tone: 'success' | 'warning'; key: string } {
  if (device.requiresUserTrust) return { tone: 'warning', key: 'devicePicker.badge.trust' };
  if (device.isLocked) return { tone: 'warning', key: 'devicePicker.badge.locked' };
  return { tone: 'success', key: device.source === 'storage' ? 'setup.badge.ready' : 'setup.badge.trusted' };
}

export function DeviceStatusBadge({ device }: { device: DeviceInfo }) {
  const t = useT();
  const badge = deviceBadge(device);
  return (
    <Pill tone={badge.tone} led>
      {t(badge.key)}
    </Pill>
  );
}

function DeviceAvatar() {
  return (
    <div className="device-avatar" aria-hidden="true">
      {Array.from({ length: 9 }, (_, i) => (
        <span key={i} />
      ))}
    </div>
  );
}

function DeviceMeta({ device }: { device: DeviceInfo }) {
  const t = useT();
  return (
    <>
      <div className="name">{device.name}</div>
      <div className="row">
        <span>{deviceSourceLabel(device.source)}</span>
        <span className="sep" aria-hidden="true" />
        <span>{t('devicePicker.connectedVia', { transport: String(device.transport).toUpperCase() })}</span>
        <DeviceStatusBadge device={device} />
      </div>
    </>
  );
}

/** "{{n}} already copied to this folder" with a check mark; nothing for 0. */
export function CopiedHereLine({ count }: { count: number }) {
  const t = useT();
  if (!(count > 0)) return null;
  return (
    <div className="copied-here" data-testid="copied-here">
      <Icons.Check size={13} stroke={2.6} />
      <span>{t('setup.copiedHere', { n: formatCount(count) })}</span>
    </div>
  );
}

/** One device of several: a card that selects it. */
export function DeviceChoiceCard({ device, active, onSelect }: { device: DeviceInfo; active: boolean; onSelect: () => void }) {
  function onKeyDown(event: KeyboardEvent<HTMLDivElement>) {
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      onSelect();
    }
  }
  return (
    <Card
      className={classNames('device-card', 'device-choice', active && 'active')}
      role="radio"
      aria-checked={active}
      aria-label={device.name}
      tabIndex={0}
      onClick={onSelect}
      onKeyDown={onKeyDown}
    >
      <DeviceAvatar />
      <div className="device-meta">
        <DeviceMeta device={device} />
      </div>
    </Card>
  );
}

/** The one device present, with the copied-here line. */
export function DeviceCard({ device, copiedCount }: { device: DeviceInfo; copiedCount: number }) {
  return (
    <Card className="device-card" data-testid="device-card">
      <DeviceAvatar />
      <div className="device-meta">
        <DeviceMeta device={device} />
        <CopiedHereLine count={copiedCount} />
      </div>
    </Card>
  );
}
